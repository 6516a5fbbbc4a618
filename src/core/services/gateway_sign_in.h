#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

// Time limits and trust of the gateway sign-in; tests shorten the limits and name their own CA.
struct GatewaySignInOptions {
  static constexpr qint64 kMaxPageBytes = qint64{256} * 1024;

  std::chrono::milliseconds connectLimit{10000};   // until the request is on the wire
  std::chrono::milliseconds responseLimit{10000};  // from then until the whole response is in
  qint64 maxPageBytes = kMaxPageBytes;             // a longer page fails the sign-in
  // True once the caller has given the sign-in up: no further request is made.
  std::function<bool()> abandoned;
  // PEM roots trusted besides the system's; none takes AppConfig::current().extraCaFile.
  std::optional<QString> extraCaFile;
};

// The SSL-VPN gateway's web sign-in, done the way an AnyConnect client does it: the sign-in page,
// then the credentials form; the cookies the gateway sets become the engine's session cookie.
class GatewaySignIn {
 public:
  // Cookie name and its whole text ("name=value"), in the order first set; a name set again
  // keeps its place.
  using CookieTable = QList<QPair<QString, QString>>;

  // The joined cookie text, or none when the gateway did not hand out a "webvpn" cookie or the
  // exchange failed. Never throws.
  static QCoro::Task<std::optional<QString>> _cstpAuthenticate(QString host, QString password,
                                                               int port, QString username,
                                                               GatewaySignInOptions options = {});

  // Adds the "set-cookie" values of one response to the table, attributes dropped.
  static void collectCookies(const QNetworkReply& reply, CookieTable& table);

  // Percent-encoding as ECMAScript's encodeURIComponent does it.
  static QByteArray encodeUriComponent(const QString& text);
};

// Follows one HTTP reply through its phases so that each can have its own limit: the request
// written (the connection stands), and the transfer finished.
class ReplyPhases : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kNoLimit{-1};

  explicit ReplyPhases(QNetworkReply* reply);

  // Each gives false when the limit passed first; the transfer goes on. A finished transfer
  // counts as having passed every phase.
  QCoro::Task<bool> waitUntilSent(std::chrono::milliseconds limit);
  QCoro::Task<bool> waitForFinished(std::chrono::milliseconds limit = kNoLimit);

 signals:
  void progressed();

 private:
  enum class Phase { sent, finished };

  bool _reached(Phase phase) const;
  QCoro::Task<bool> _waitFor(Phase phase, std::chrono::milliseconds limit);

  QPointer<QNetworkReply> _reply;
  bool _sent = false;
};

// Aborts a reply that is still running and deletes it once control is back in the event loop
// (it may be emitting the very signal that resumed the caller).
struct ReplyDiscarder {
  void operator()(QNetworkReply* reply) const;
};
