#pragma once

#include <QString>
#include <optional>

// An import link: "tessavpn://import?li_url=…&username=…&password=…".
struct ImportLink {
  QString liUrl;
  QString username;
  QString password;
};

// None for any other scheme or host, or a link without a non-empty "li_url". Scheme and host
// match in any letter case; the query's percent escapes are decoded, "+" is a space, and the last
// value of a repeated parameter counts.
std::optional<ImportLink> parseImportLink(const QString& link);

// What the window is doing when a link comes, as far as links care.
struct LinkContext {
  bool signedIn = false;
  bool externalControl = false;
  // First run: the question whether to allow external control is still to come, or open.
  bool externalControlQuestionOpen = false;
  // A sign-in or a connect holds the controller: a second sign-in would end at once.
  bool busy = false;
};

// What becomes of a link: it signs in, or hands its address to the wizard, or it is not used, for
// one of the reasons after those two.
enum class LinkUse { signIn, fillAddress, notUsable, signedIn, firstRun, externalControlOff, busy };

// `link` as parseImportLink gave it. Being signed in comes first: external control would not
// help then.
LinkUse linkUse(const std::optional<ImportLink>& link, const LinkContext& context);
// For a link that is not used: the string key of the notice that says why and what to do, and
// the log line's reason (neither holds anything of the link).
const char* linkNoticeKey(LinkUse use);
QString linkIgnoredReason(LinkUse use);
