/*
 * Takes an import link apart into its address, user name and password, checking scheme and host
 * before it reads the query.
 */
#include "app/deep_link.h"

#include <QUrl>

namespace {

QString decodeQueryPart(QByteArray part) {
  // Done before percent-decoding, so an escaped plus survives: "a%2Bb+c" becomes "a+b c".
  part.replace('+', ' ');
  return QUrl::fromPercentEncoding(part);
}

}  // namespace

std::optional<ImportLink> parseImportLink(const QString& link) {
  const QUrl url(link.trimmed());
  if (!url.isValid()) return std::nullopt;
  if (url.scheme().toLower() != QLatin1String("tessavpn") ||
      url.host().toLower() != QLatin1String("import")) {
    return std::nullopt;
  }
  ImportLink result;
  // Split while still encoded, so an escaped "&" or "=" inside a value does not act as a
  // separator.
  const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
  for (const QByteArray& pair : query.split('&')) {
    const qsizetype eq = pair.indexOf('=');
    const QString key = decodeQueryPart(eq < 0 ? pair : pair.left(eq));
    const QString value = eq < 0 ? QString() : decodeQueryPart(pair.mid(eq + 1));
    if (key == QLatin1String("li_url")) result.liUrl = value;
    if (key == QLatin1String("username")) result.username = value;
    if (key == QLatin1String("password")) result.password = value;
  }
  if (result.liUrl.isEmpty()) return std::nullopt;
  return result;
}
