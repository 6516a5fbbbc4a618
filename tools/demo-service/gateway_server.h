#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <memory>
#include <optional>

#include "demo_listener.h"
#include "demo_state.h"
#include "http_util.h"

class OcservFront;

// One whole answer of the gateway, written by QHttpServer's responder or by the ocserv front.
struct GatewayReply {
  HttpStatus status = HttpStatus::Ok;
  QByteArray contentType;
  QByteArray body;
  HttpHeaders headers;
};

// The web sign-in in the AnyConnect manner, shared by both ways the gateway listens: a sign-in
// page that hands out a csrf token, and a form post checked against it and the accounts.
class GatewaySignIn {
 public:
  explicit GatewaySignIn(DemoState& state) : _state(state) {}

  // A posted form after the checks: refusal is empty when its csrf token is good and its
  // password right.
  struct Attempt {
    QString username;
    QString password;
    QString refusal;
  };

  GatewayReply logonPage();
  Attempt check(const QByteArray& body);
  // "Login successful" with the "webvpn" cookie, which is recorded as issued.
  GatewayReply accepted(const QString& username, const QString& cookie);
  // Like the real gateway: an emptied "webvpn" cookie and the "Login denied" page.
  GatewayReply denied(const QString& username, const QString& why);
  GatewayReply notFound();

 private:
  // Whether the token was handed out and is still fresh; a token is good for one post.
  bool _takeCsrfToken(const QString& token);

  DemoState& _state;
  QHash<QString, QDateTime> _csrfTokens;  // token -> expiry
};

// The SSL-VPN gateway. On its own it makes up the session cookie; with --ocserv it is a front of
// a real ocserv on one TLS port (see OcservFront).
class GatewayServer : public DemoListener {
  Q_OBJECT
 public:
  GatewayServer(DemoState& state, QObject* parent = nullptr);
  ~GatewayServer() override;

  // Hides DemoListener::listen on purpose: with --ocserv the front listens on --listen-address
  // instead of QHttpServer, which cannot hand over the socket of a CONNECT. Returns the port, 0 on
  // failure.
  quint16 listen(const QHostAddress& address, quint16 port,
                 const std::optional<QSslConfiguration>& tls);

 protected:
  void handle(const QHttpServerRequest& request, QHttpServerResponder& responder) override;

 private:
  DemoState& _state;
  GatewaySignIn _signIn;
  std::unique_ptr<OcservFront> _front;
};
