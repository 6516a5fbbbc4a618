#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslSocket>
#include <optional>
#include <utility>

#include "ocserv_front.h"

// What the ocserv front's client connections and its login to ocserv share: reading HTTP heads as
// they were sent, and TLS connections to ocserv.

inline constexpr qsizetype kMaxHeadBytes = qsizetype{64} * 1024;

// The first line and the header fields of an HTTP message, as sent (names keep their case).
struct HttpHead {
  QByteArray start[3];  // a request's method, target, version; a reply's version, status, reason
  QList<std::pair<QByteArray, QByteArray>> fields;

  std::optional<QByteArray> field(const QByteArray& name) const {
    for (const auto& [key, value] : fields) {
      if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
  }

  // -1 without a Content-Length, -2 when it is not a number.
  qint64 contentLength() const {
    const std::optional<QByteArray> text = field("Content-Length");
    if (!text) return -1;
    bool ok = false;
    const qint64 length = text->toLongLong(&ok);
    return ok && length >= 0 ? length : -2;
  }
};

// A head up to (without) its blank line; none when it is not HTTP.
std::optional<HttpHead> parseHead(const QByteArray& text);

// A TLS socket to ocserv that checks its certificate against the given authority (or the system's)
// and its name; not connected yet, so that the caller can connect its signals first.
QSslSocket* newOcservSocket(const OcservTarget& target, QObject* parent);
