#pragma once

#include <QDateTime>
#include <QHash>

#include "demo_listener.h"
#include "demo_state.h"

// The SSL-VPN gateway's web sign-in in the AnyConnect manner: a sign-in page that hands out a
// csrf token, and a form post that sets the "webvpn" session cookie for a valid account.
class GatewayServer : public DemoListener {
  Q_OBJECT
 public:
  GatewayServer(DemoState& state, QObject* parent = nullptr);

 protected:
  void handle(const QHttpServerRequest& request, QHttpServerResponder& responder) override;

 private:
  void _logonPage(QHttpServerResponder& responder);
  void _signIn(const QHttpServerRequest& request, QHttpServerResponder& responder);
  // Whether the token was handed out and is still fresh; a token is good for one post.
  bool _takeCsrfToken(const QString& token);

  DemoState& _state;
  QHash<QString, QDateTime> _csrfTokens;  // token -> expiry
};
