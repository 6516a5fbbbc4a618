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
