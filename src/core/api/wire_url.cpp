#include "core/api/wire_url.h"

namespace {

constexpr QUrl::FormattingOptions kRequestLine(QUrl::RemoveScheme | QUrl::RemoveAuthority |
                                               QUrl::RemoveFragment | QUrl::FullyEncoded);

// The path as the HTTP layer writes it into the request line.
QByteArray writtenPath(const QString& encodedPath) {
  QUrl probe;
  probe.setScheme(QStringLiteral("http"));
  probe.setHost(QStringLiteral("h"));
  probe.setPath(encodedPath, QUrl::TolerantMode);
  return probe.toEncoded(kRequestLine | QUrl::NormalizePathSegments);
}

}  // namespace

QUrl wireUrl(const QString& text) {
  return wireUrl(QUrl(text, QUrl::TolerantMode));
}

QUrl wireUrl(QUrl url) {
  const QString path = url.path(QUrl::FullyEncoded);
  if (!path.startsWith(QLatin1String("//"))) return url;
  const QByteArray wanted = path.toLatin1();
  if (writtenPath(path) == wanted) return url;
  // A leading "." segment is removed by the normalising step, and leaves the slashes behind it.
  const QString shielded = QStringLiteral("/.") + path;
  if (writtenPath(shielded) == wanted) url.setPath(shielded, QUrl::TolerantMode);
  return url;
}
