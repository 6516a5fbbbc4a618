/*
 * Turns the text of an import link into its address and credentials, decides from the window's
 * state what becomes of it, and gives the notice key and log reason for a link that is not used.
 * Nothing is kept between calls: parseImportLink's result goes into linkUse, whose answer goes
 * into linkNoticeKey and linkIgnoredReason.
 */
#include "app/deep_link.h"

#include <QUrl>

namespace {

QString decodeQueryPart(QByteArray part) {
  // Plus signs go first, while an escaped one is still "%2B": "a+b%2Bc" becomes "a b+c". Decoded
  // first, both would end as spaces.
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
  // Kept encoded until the pairs are split, so "password=a%26b" arrives whole as "a&b".
  const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
  for (const QByteArray& pair : query.split('&')) {
    // Only the first "=" divides: "password=a=b" gives the value "a=b".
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

LinkUse linkUse(const std::optional<ImportLink>& link, const LinkContext& context) {
  if (!link) return LinkUse::notUsable;
  if (context.signedIn) return LinkUse::signedIn;
  if (!context.externalControl) {
    return context.externalControlQuestionOpen ? LinkUse::firstRun : LinkUse::externalControlOff;
  }
  // Half a pair of credentials counts as none, and such a link fills in the address even while
  // busy, since no sign-in starts.
  const bool credentials = !link->username.isEmpty() && !link->password.isEmpty();
  if (!credentials) return LinkUse::fillAddress;
  return context.busy ? LinkUse::busy : LinkUse::signIn;
}

const char* linkNoticeKey(LinkUse use) {
  switch (use) {
    case LinkUse::notUsable:
      return "link_not_usable";
    case LinkUse::signedIn:
      return "link_ignored_signed_in";
    case LinkUse::firstRun:
      return "link_ignored_first_run";
    case LinkUse::externalControlOff:
      return "link_ignored_external_control_off";
    case LinkUse::busy:
      return "link_ignored_busy";
    case LinkUse::signIn:
    case LinkUse::fillAddress:
      break;
  }
  return "";
}

QString linkIgnoredReason(LinkUse use) {
  switch (use) {
    case LinkUse::notUsable:
      return QStringLiteral("it names no service to add");
    case LinkUse::signedIn:
      return QStringLiteral("signed in already");
    case LinkUse::firstRun:
      return QStringLiteral("external control not answered yet");
    case LinkUse::externalControlOff:
      return QStringLiteral("external control is off");
    case LinkUse::busy:
      return QStringLiteral("a sign-in is under way");
    case LinkUse::signIn:
    case LinkUse::fillAddress:
      break;
  }
  return QString();
}
