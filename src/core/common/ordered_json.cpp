/*
 * Holds JSON members as a sequence of pairs and writes them in that sequence, which a QJsonObject
 * would replace with sorted keys. Lookups and insertions go through ordered_pairs, and toJson
 * builds the text member by member with jsonValueText.
 */
#include "core/common/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "core/common/ordered_pairs.h"

OrderedJsonObject::OrderedJsonObject(std::initializer_list<QPair<QString, QJsonValue>> members) {
  for (const auto& member : members) insert(member.first, member.second);
}

void OrderedJsonObject::insert(const QString& key, const QJsonValue& value) {
  ordered_pairs::set(_members, key, value);
}

QJsonValue OrderedJsonObject::value(const QString& key) const {
  const QJsonValue* found = ordered_pairs::find(_members, key);
  // Undefined, unlike null, tells a missing key from a stored null.
  return found ? *found : QJsonValue(QJsonValue::Undefined);
}

QStringList OrderedJsonObject::keys() const {
  QStringList keys;
  for (const auto& member : _members) keys.append(member.first);
  return keys;
}

QJsonObject OrderedJsonObject::toObject() const {
  QJsonObject object;
  for (const auto& member : _members) object.insert(member.first, member.second);
  return object;
}

QByteArray jsonValueText(const QJsonValue& value) {
  if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
  // Scalars: write a one-element array and take the element's text.
  QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // Strips the brackets: "[5]" has 3 bytes, so mid(1, 1) leaves "5".
  return text.mid(1, text.size() - 2);
}

QByteArray OrderedJsonObject::toJson() const {
  QByteArray out("{");
  bool first = true;
  for (const auto& member : _members) {
    if (!first) out += ',';
    first = false;
    // Written as a JSON string, so quotes and backslashes in a key are escaped.
    out += jsonValueText(QJsonValue(member.first));
    out += ':';
    // A nested object is a QJsonObject, so its own keys come out sorted.
    out += jsonValueText(member.second);
  }
  out += '}';
  return out;
}
