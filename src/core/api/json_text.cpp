/*
 * Turns JSON values into text or a type name, and text or doubles into checked values and
 * integers. The functions keep no state and throw nothing themselves: unreadable text gives none,
 * and a number out of range is clamped. textForm hands lists and objects to jsonValueText, while
 * truncatedInt narrows what truncatedInteger returns.
 */
#include "core/api/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <cmath>
#include <limits>

#include "core/common/ordered_json.h"

namespace json_text {

namespace {

// Integral values beyond this are written in the real-number form: they are not exact anyway.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

}  // namespace

QString textForm(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Double: {
      const double number = value.toDouble();
      // The limit also keeps the cast below within qint64, where a larger double would be
      // undefined behaviour. 443.0 gives "443"; 0.5 and 1e300 go on to the shortest real form.
      if (std::isfinite(number) && std::trunc(number) == number &&
          std::fabs(number) <= kExactIntegerLimit) {
        return QString::number(static_cast<qint64>(number));
      }
      return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
    case QJsonValue::Object:
      return QString::fromUtf8(jsonValueText(value));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      break;
  }
  return QStringLiteral("null");
}

qint64 truncatedInteger(double value) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  // 9.2e18 lies just under 2^63 (about 9.223e18), so what passes both checks fits the cast;
  // infinities are clamped here too.
  if (truncated >= 9.2e18) return std::numeric_limits<qint64>::max();
  if (truncated <= -9.2e18) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(truncated);
}

int truncatedInt(double value) {
  // Going through 64 bits settles NaN and infinities first: 3e9 becomes 3000000000, then
  // 2147483647.
  const qint64 wide = truncatedInteger(value);
  if (wide > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (wide < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(wide);
}

std::optional<qint64> parseDecimal(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  qsizetype i = 0;
  if (trimmed[0] == QLatin1Char('+') || trimmed[0] == QLatin1Char('-')) i = 1;
  if (i == trimmed.size()) return std::nullopt;
  // Only ASCII digits may follow the sign, so "12.0", "1e3" and "0x10" give none.
  for (qsizetype j = i; j < trimmed.size(); ++j) {
    if (trimmed[j] < QLatin1Char('0') || trimmed[j] > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  // Digits alone can still overflow: 9223372036854775808 leaves ok false.
  const qint64 number = trimmed.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return number;
}

std::optional<QJsonValue> parseValue(const QByteArray& utf8) {
  // QJsonDocument holds only objects and lists: parse the text as the one element of a list, so
  // that "5" or "\"text\"" are read as well. "1,2" gives two elements and is rejected.
  QByteArray wrapped;
  wrapped.reserve(utf8.size() + 2);
  wrapped.append('[').append(utf8).append(']');
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  const QJsonArray array = document.array();
  // Empty input becomes "[]", which is valid JSON without an element, and is rejected here.
  if (array.size() != 1) return std::nullopt;
  return array.at(0);
}

QString typeName(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Bool:
      return QStringLiteral("bool");
    case QJsonValue::Double: {
      const double number = value.toDouble();
      return std::trunc(number) == number ? QStringLiteral("int") : QStringLiteral("double");
    }
    case QJsonValue::String:
      return QStringLiteral("String");
    case QJsonValue::Array:
      return QStringLiteral("List");
    case QJsonValue::Object:
      return QStringLiteral("Map");
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      break;
  }
  return QStringLiteral("Null");
}

}  // namespace json_text
