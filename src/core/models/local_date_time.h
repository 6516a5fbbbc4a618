#pragma once

#include <QDateTime>
#include <QString>
#include <compare>
#include <optional>

// A local date and time with microsecond precision (QDateTime keeps milliseconds only).
struct LocalDateTime {
  QDateTime dateTime;   // local time, millisecond precision
  int extraMicros = 0;  // 0..999, the microseconds beyond the milliseconds

  static LocalDateTime now();
  static LocalDateTime fromLocal(const QDateTime& dt, int extraMicros = 0);

  // "yyyy-MM-ddTHH:mm:ss.mmm", then three digits of microseconds when they are not zero.
  QString toIsoText() const;
  // Reads the ISO-8601 forms a stored list may hold ("T" or a space, optional fraction, optional
  // zone, which is converted to local time). None when the text is not a date and time.
  static std::optional<LocalDateTime> parse(const QString& text);

  // Milliseconds first, then the extra microseconds: a stored year far from now would overflow
  // a count of microseconds.
  friend bool operator==(const LocalDateTime& a, const LocalDateTime& b) {
    return a.dateTime.toMSecsSinceEpoch() == b.dateTime.toMSecsSinceEpoch() &&
           a.extraMicros == b.extraMicros;
  }
  friend auto operator<=>(const LocalDateTime& a, const LocalDateTime& b) {
    if (const auto order = a.dateTime.toMSecsSinceEpoch() <=> b.dateTime.toMSecsSinceEpoch();
        std::is_neq(order))
      return order;
    return a.extraMicros <=> b.extraMicros;
  }
};
