/*
 * Converts between stored ISO-8601 text and local time with microseconds. Since QDateTime stops at
 * milliseconds, the last three fraction digits travel separately in extraMicros, and both
 * directions split and join them the same way.
 */
#include "core/models/local_date_time.h"

#include <QRegularExpression>
#include <QTimeZone>

LocalDateTime LocalDateTime::now() {
  return fromLocal(QDateTime::currentDateTime());
}

LocalDateTime LocalDateTime::fromLocal(const QDateTime& dt, int extraMicros) {
  return LocalDateTime{dt.toLocalTime(), extraMicros};
}

QString LocalDateTime::toIsoText() const {
  QString text = dateTime.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  // Padded to three digits, so 123 ms and 7 extra microseconds read ".123007" and not ".1237".
  if (extraMicros != 0) text += QStringLiteral("%1").arg(extraMicros, 3, 10, QLatin1Char('0'));
  return text;
}

std::optional<LocalDateTime> LocalDateTime::parse(const QString& text) {
  static const QRegularExpression re(QStringLiteral(
      R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
      R"(( ?[zZ]| ?([+-])(\d\d)(?::?(\d\d))?)?)?$)"));
  // Groups 1 to 3 are the date, 4 to 7 the time and its fraction, 8 the whole zone, 9 to 11 its
  // sign, hours and minutes. A date alone is accepted and means midnight.
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
  const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
  const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
  // Up to six fraction digits count; further digits are dropped.
  const QString fraction = (m.captured(7) + QStringLiteral("000000")).left(6);
  const int micros = fraction.toInt();
  const QTime time(hour, minute, second, micros / 1000);
  // The pattern checks digits only; this refuses values such as month 13 or hour 24.
  if (!date.isValid() || !time.isValid()) return std::nullopt;

  QDateTime dt;
  if (m.captured(8).isEmpty()) {
    dt = QDateTime(date, time, Qt::LocalTime);
  } else {
    // Stays 0 for "Z", which has no sign group. "-05:30" gives 5 * 3600 + 30 * 60 = 19800, then
    // -19800.
    int offset = 0;
    if (!m.captured(9).isEmpty()) {
      offset = m.captured(10).toInt() * 3600 + m.captured(11).toInt() * 60;
      if (m.captured(9) == QLatin1String("-")) offset = -offset;
    }
    dt = QDateTime(date, time, QTimeZone(offset)).toLocalTime();
  }
  if (!dt.isValid()) return std::nullopt;
  // A fraction of ".1234567" was cut to 123456: 123 ms went into the time and 456 is left here.
  return LocalDateTime{dt, micros % 1000};
}
