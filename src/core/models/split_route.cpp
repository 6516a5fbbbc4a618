#include "core/models/split_route.h"

#include <QStringList>
#include <optional>

namespace {

// Reads a part as an integer: surrounding white space ignored, an optional sign, decimal digits
// or "0x" and hexadecimal digits. None when it does not read.
std::optional<qint64> readInteger(const QString& part) {
  QString text = part.trimmed();
  bool negative = false;
  if (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'))) {
    negative = text.startsWith(QLatin1Char('-'));
    text.remove(0, 1);
  }
  int base = 10;
  if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    base = 16;
    text.remove(0, 2);
  }
  if (text.isEmpty()) return std::nullopt;
  for (const QChar c : text) {
    const bool digit = base == 10 ? (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                                  : QStringLiteral("0123456789abcdefABCDEF").contains(c);
    if (!digit) return std::nullopt;
  }
  // A long run of digits is out of range either way; this keeps toLongLong from overflowing.
  if (text.size() > 15) return negative ? -1 : 1000;
  const qint64 value = text.toLongLong(nullptr, base);
  return negative ? -value : value;
}

bool isByte(const QString& part) {
  const auto value = readInteger(part);
  return value && *value >= 0 && *value <= 255;
}

}  // namespace

bool SplitRoute::isValidTarget(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  for (int i = 0; i < 3; ++i) {
    if (!isByte(parts[i])) return false;
  }
  return parts[3] == QLatin1String("*") || isByte(parts[3]);
}
