#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>

// Caps how much of a reply's body is taken in: a server that sends without end (or declares a
// larger body) gets the transfer aborted as soon as the cap is passed, so memory stays bounded.
// The reply then finishes with OperationCanceledError; exceeded() tells that case apart.
class BodyLimit : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kJson =
      qint64{1024} * 1024;  // backend calls and the service-address check
  static constexpr qint64 kSmall = qint64{64} * 1024;  // DNS-over-HTTPS answers

  BodyLimit(QNetworkReply* reply, qint64 maxBytes);

  bool exceeded() const { return _exceeded; }
  qint64 maxBytes() const { return _maxBytes; }
  // "N KiB" or "N MiB", for error texts.
  static QString sizeText(qint64 bytes);

 private:
  void _check(qint64 received);

  QPointer<QNetworkReply> _reply;
  qint64 _maxBytes;
  bool _exceeded = false;
};
