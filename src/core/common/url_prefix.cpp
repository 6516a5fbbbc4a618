#include "core/common/url_prefix.h"

namespace {

bool isBoundary(QChar c) {
  return c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#');
}

int defaultPort(const QString& scheme) {
  if (scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) return 443;
  if (scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) return 80;
  return -1;
}

}  // namespace

bool startsWithinHost(const QString& url, const QString& prefix) {
  if (!url.startsWith(prefix)) return false;
  const qsizetype schemeEnd = prefix.indexOf(QLatin1String("://"));
  if (schemeEnd < 0) return true;  // not an address prefix with a host
  const qsizetype authorityStart = schemeEnd + 3;
  if (authorityStart == prefix.size()) return true;  // "scheme://" alone
  for (qsizetype i = authorityStart; i < prefix.size(); ++i) {
    if (isBoundary(prefix[i])) return true;  // the prefix reaches past the host
  }
  // The prefix ends inside the host part: look at what follows in the address.
  if (url.size() == prefix.size()) return true;
  const QChar next = url[prefix.size()];
  if (isBoundary(next)) return true;
  if (next != QLatin1Char(':')) return false;
  if (prefix.mid(authorityStart).contains(QLatin1Char(':'))) return false;  // port already given
  qsizetype i = prefix.size() + 1;
  const qsizetype digitsStart = i;
  while (i < url.size() && url[i].isDigit() && url[i].unicode() < 128) ++i;
  if (i == digitsStart) return false;
  if (i != url.size() && !isBoundary(url[i])) return false;
  // A prefix without a port means the scheme's default port, not every port of the host: another
  // port may be another program.
  bool ok = false;
  const int port = url.mid(digitsStart, i - digitsStart).toInt(&ok);
  return ok && port == defaultPort(prefix.left(schemeEnd));
}
