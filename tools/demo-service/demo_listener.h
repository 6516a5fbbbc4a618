#pragma once

#include <QHttpServer>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <optional>

// One HTTP(S) listener on 127.0.0.1. Every request reaches handle(): the peers we play have few
// paths, some with characters ("+") that QHttpServer's path patterns would read as syntax.
class DemoListener : public QObject {
  Q_OBJECT
 public:
  DemoListener(const QString& name, bool verbose, QObject* parent = nullptr);

  // Listens on 127.0.0.1 only; TLS when a configuration is given. Returns the port, 0 on failure.
  quint16 listen(const QHostAddress& address, quint16 port,
                 const std::optional<QSslConfiguration>& tls);

  const QString& name() const { return _name; }

 protected:
  virtual void handle(const QHttpServerRequest& request, QHttpServerResponder& responder) = 0;

 private:
  QString _name;
  bool _verbose;
  QHttpServer _server;
};
