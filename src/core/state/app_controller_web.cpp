// Credentials for the service's own web pages.
#include <QUrl>

#include "core/common/ordered_pairs.h"
#include "core/common/url_prefix.h"
#include "core/state/app_controller.h"

namespace {

// Form encoding: unreserved characters stay, a space is "+", everything else "%XX".
QString formEncode(const QString& text) {
  QString out;
  // The text is encoded byte by byte from its UTF-8 form, so one character can give several
  // escapes: "é" becomes "%C3%A9". The unsigned cast keeps bytes from 0x80 up from turning
  // negative where char is signed.
  for (const char byte : text.toUtf8()) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += QLatin1Char(static_cast<char>(c));
    } else if (c == ' ') {
      out += QLatin1Char('+');
    } else {
      // Padding to two digits matters for small bytes: a newline gives "%0A".
      out += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
    }
  }
  return out;
}

QString formDecode(QString text) {
  // Plus signs have to go first, because an escaped plus must still decode to a plus. "a%2Bb+c"
  // gives "a+b c"; in the other order both would become spaces.
  text.replace(QLatin1Char('+'), QLatin1Char(' '));
  return QUrl::fromPercentEncoding(text.toUtf8());
}

}  // namespace

bool AppController::_isLiSpecialUrl(const QString& url) const {
  if (!liInfo() || url.isEmpty()) return false;
  const QString orvel = liInfo()->orvelUrl.value_or(QString());
  const QString service = liInfo()->serviceUrl.value_or(QString());
  if (!orvel.isEmpty() && startsWithinHost(url, orvel)) return true;
  if (!service.isEmpty()) return startsWithinHost(url, service);
  return false;
}

// The username, token and session id are added only to an address that is whitelisted or special
// and that parses strictly; any other comes back unchanged.
QString AppController::buildAuthUrl(const QString& url) const {
  const bool qualifies = (liInfo() && liInfo()->isUrlInWhitelist(url)) || _isLiSpecialUrl(url);
  if (!qualifies) return url;
  if (!QUrl(url, QUrl::StrictMode).isValid()) return url;

  // Only the query is rebuilt; everything around it stays as written.
  const qsizetype hash = url.indexOf(QLatin1Char('#'));
  const QString beforeFragment = hash < 0 ? url : url.left(hash);
  const QString fragment = hash < 0 ? QString() : url.mid(hash);
  const qsizetype question = beforeFragment.indexOf(QLatin1Char('?'));
  const QString base = question < 0 ? beforeFragment : beforeFragment.left(question);
  const QString query = question < 0 ? QString() : beforeFragment.mid(question + 1);

  QList<QPair<QString, QString>> parameters;
  // Empty parts are dropped and a name without "=" gets an empty value, so "flag&&a=1" is written
  // back as "flag=&a=1".
  for (const QString& pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const qsizetype eq = pair.indexOf(QLatin1Char('='));
    ordered_pairs::set(parameters, formDecode(eq < 0 ? pair : pair.left(eq)),
                       eq < 0 ? QString() : formDecode(pair.mid(eq + 1)));
  }
  ordered_pairs::set(parameters, QStringLiteral("username"), username());
  ordered_pairs::set(parameters, QStringLiteral("token"), _session.token());
  ordered_pairs::set(parameters, QStringLiteral("session_id"), _session.sessionId());

  QStringList encoded;
  for (const auto& [name, value] : parameters)
    encoded.append(formEncode(name) + QLatin1Char('=') + formEncode(value));
  return base + QLatin1Char('?') + encoded.join(QLatin1Char('&')) + fragment;
}
