/*
 * Writes a saved service as ordered JSON and reads it back. Reading tolerates absent and null
 * members, which leave the defaults, but a member of the wrong type throws FormatError and no
 * entry is returned.
 */
#include "core/models/service_entry.h"

#include <QJsonValue>

#include "core/common/errors.h"

namespace {

// Missing and null both give an empty string, so a caller cannot tell them from a stored "". A
// number or a bool throws.
QString textMember(const QJsonObject& json, const char* key) {
  const QJsonValue value = json.value(QLatin1String(key));
  if (value.isUndefined() || value.isNull()) return QString();
  if (!value.isString()) {
    throw FormatError(
        QStringLiteral("ServiceEntry \"%1\" is not a string").arg(QLatin1String(key)));
  }
  return value.toString();
}

}  // namespace

OrderedJsonObject ServiceEntry::toJson() const {
  OrderedJsonObject json;
  json.insert(QStringLiteral("id"), id);
  json.insert(QStringLiteral("liUrl"), liUrl);
  json.insert(QStringLiteral("username"), username);
  json.insert(QStringLiteral("serverName"), serverName);
  // Written as null rather than left out, so the member is present for a service that has not been
  // connected; fromJson turns null back into no date.
  json.insert(QStringLiteral("lastConnected"), lastConnected
                                                   ? QJsonValue(lastConnected->toIsoText())
                                                   : QJsonValue(QJsonValue::Null));
  json.insert(QStringLiteral("isActive"), isActive);
  return json;
}

ServiceEntry ServiceEntry::fromJson(const QJsonObject& json) {
  ServiceEntry entry;
  entry.id = textMember(json, "id");
  entry.liUrl = textMember(json, "liUrl");
  entry.username = textMember(json, "username");
  entry.serverName = textMember(json, "serverName");
  const QString date = textMember(json, "lastConnected");
  // Text that does not parse as a date leaves lastConnected empty instead of throwing, unlike a
  // wrong JSON type.
  if (!date.isEmpty()) entry.lastConnected = LocalDateTime::parse(date);
  const QJsonValue active = json.value(QStringLiteral("isActive"));
  if (!active.isUndefined() && !active.isNull()) {
    if (!active.isBool())
      throw FormatError(QStringLiteral("ServiceEntry \"isActive\" is not a bool"));
    entry.isActive = active.toBool();
  }
  return entry;
}

// An argument left out keeps the present value, while an empty string is a value and clears the
// username. The other members, id included, are carried over.
ServiceEntry ServiceEntry::copyWith(std::optional<QString> newUsername,
                                    std::optional<bool> newIsActive) const {
  ServiceEntry copy = *this;
  if (newUsername) copy.username = *newUsername;
  if (newIsActive) copy.isActive = *newIsActive;
  return copy;
}
