#pragma once

#include <QByteArray>
#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QTimer>
#include <functional>

#include "ocserv_front.h"
#include "ocserv_http.h"

// ocserv's own XML login, as an AnyConnect client does it: the init document, then the user name,
// then the password with the context cookie of the second answer. One TLS connection each.
class OcservLogin : public QObject {
 public:
  // An empty cookie and a failure text (never a secret) when the login did not succeed.
  using Done = std::function<void(const QString& cookie, const QString& failure)>;

  OcservLogin(const OcservTarget& target, const QString& username, const QString& password,
              Done done, QObject* parent);

  void start();

 private:
  static QByteArray _document(const char* type, const QByteArray& content);
  static QByteArray _xmlText(const QString& text);

  void _post(const QByteArray& path, const QByteArray& body, const QByteArray& context = {});
  void _read();
  void _step(const HttpHead& head, const QByteArray& body);

  // The connection of a finished step goes; its late signals must not reach this object.
  void _dropSocket();
  void _finish(const QString& cookie, const QString& failure);

  OcservTarget _target;
  QString _username;
  QString _password;
  Done _done;
  QTimer _timer;
  QSslSocket* _socket = nullptr;
  QByteArray _buffer;
  QString _certificateProblem;
  int _stage = 0;
  bool _finished = false;
};
