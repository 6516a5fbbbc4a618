#include "core/common/url_prefix.h"

namespace {

bool isBoundary(QChar c) {
  return c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#');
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
  return i == url.size() || isBoundary(url[i]);
}
