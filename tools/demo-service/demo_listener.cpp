/*
 * Sends each HTTP request to the subclass's handle() through the server's missing-route handler,
 * as no routes are registered here; handle() gets the responder by reference and can move it away
 * to answer later.
 */
#include "demo_listener.h"

#include <QHostAddress>
#include <QMetaEnum>

#include "http_util.h"

DemoListener::DemoListener(const QString& name, bool verbose, QObject* parent)
    : QObject(parent), _name(name), _verbose(verbose) {
  _server.setMissingHandler([this](const QHttpServerRequest& request,
                                   QHttpServerResponder&& responder) {
    // The path only: queries carry user names, tokens and session ids.
    if (_verbose) {
      printLine(
          QStringLiteral("%1 %2 %3")
              .arg(_name,
                   QString::fromLatin1(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(
                       int(request.method()))),
                   printableName(request.url().path())));
    }
    handle(request, responder);
  });
}

quint16 DemoListener::listen(const QHostAddress& address, quint16 port,
                             const std::optional<QSslConfiguration>& tls) {
  // TLS has to be in place before listening starts; without a configuration the listener speaks
  // plain HTTP.
  if (tls) _server.sslSetup(*tls);
  return _server.listen(address, port);
}
