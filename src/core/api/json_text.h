#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace json_text {

// The text form of a JSON value: a text as it is, an integral number as its decimal digits (443,
// never 443.0), a real number in its shortest form, true/false, "null", and lists and objects as
// compact JSON text.
QString textForm(const QJsonValue& value);

// True when the member is missing or JSON null: both read as "absent".
inline bool isAbsent(const QJsonValue& value) {
  return value.isUndefined() || value.isNull();
}

// A number truncated towards zero, clamped to the range of the result type.
qint64 truncatedInteger(double value);
int truncatedInt(double value);

// A decimal integer with an optional sign and surrounding blanks; none when it is not one.
std::optional<qint64> parseDecimal(const QString& text);

// Any JSON value, including a bare number, text, boolean or null at the top level; none when the
// text is not JSON.
std::optional<QJsonValue> parseValue(const QByteArray& utf8);

// A short name of the value's JSON type, for log lines.
QString typeName(const QJsonValue& value);

}  // namespace json_text
