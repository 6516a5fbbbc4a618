/*
 * Watches a reply's declared length and received byte count, and aborts the transfer once either
 * passes the cap.
 */
#include "core/api/body_limit.h"

BodyLimit::BodyLimit(QNetworkReply* reply, qint64 maxBytes)
    : QObject(reply), _reply(reply), _maxBytes(maxBytes) {
  // A declared length says at once what is coming; without one the count of what arrived does.
  connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
    if (!_reply) return;
    const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) _check(length.toLongLong());
  });
  connect(reply, &QNetworkReply::downloadProgress, this,
          [this](qint64 received, qint64) { _check(received); });
}

void BodyLimit::_check(qint64 received) {
  if (_exceeded || received <= _maxBytes || !_reply) return;
  // Set before the abort, which can finish the reply at once and run code that asks exceeded().
  _exceeded = true;
  if (!_reply->isFinished()) _reply->abort();
}

// 1048576 gives "1 MiB" and 65536 gives "64 KiB"; other sizes are rounded down to whole KiB.
QString BodyLimit::sizeText(qint64 bytes) {
  constexpr qint64 kMiB = qint64{1024} * 1024;
  if (bytes % kMiB == 0) return QString::number(bytes / kMiB) + QStringLiteral(" MiB");
  return QString::number(bytes / 1024) + QStringLiteral(" KiB");
}
