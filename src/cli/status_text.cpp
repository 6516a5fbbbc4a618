/*
 * Turns a snapshot of tunnel statistics into labelled text lines, in a fixed order. Values flow
 * inward: the line builder picks the items present, a point in time goes through the age
 * formatter, and a byte count through the size formatter. Nothing is kept between calls, and the
 * caller passes in the current time, so the same input gives the same text.
 */
#include "cli/status_text.h"

#include <algorithm>

#include "cli/cli_text.h"

namespace status_text {

namespace {

constexpr qint64 kKib = 1024;
constexpr qint64 kMinute = 60;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;

QString item(const QString& label, const QString& value) {
  return label + QStringLiteral(": ") + value;
}

// Floating-point division keeps the fraction that integer division would drop: 1536 bytes over
// 1024 gives "1.5".
QString scaled(qint64 bytes, qint64 unit) {
  return QString::number(static_cast<double>(bytes) / static_cast<double>(unit), 'f', 1);
}

}  // namespace

QString size(qint64 bytes, const AppStrings& strings) {
  const QString exact = QString::number(bytes);
  if (bytes < kKib) return strings.cliSizeBytes().arg(exact);
  // Each limit is exclusive, so 1023 stays in bytes and 1024 becomes "1.0" KiB. The unit is chosen
  // before rounding: 1048575 bytes still counts as KiB and shows as "1024.0".
  if (bytes < kKib * kKib) return strings.cliSizeKib().arg(scaled(bytes, kKib), exact);
  if (bytes < kKib * kKib * kKib)
    return strings.cliSizeMib().arg(scaled(bytes, kKib * kKib), exact);
  return strings.cliSizeGib().arg(scaled(bytes, kKib * kKib * kKib), exact);
}

QString age(qint64 seconds, const AppStrings& strings) {
  const qint64 s = std::max<qint64>(seconds, 0);
  // Numbers become text first because arg() with two integers would take the second as a field
  // width, not as the next placeholder's value.
  const auto number = [](qint64 value) { return QString::number(value); };
  if (s < kMinute) return strings.cliAgeSeconds().arg(number(s));
  if (s < kHour) return strings.cliAgeMinutes().arg(number(s / kMinute), number(s % kMinute));
  // Shows the two largest units and cuts off the rest: 7384 s is 2 h, the remaining 184 s give 3
  // min, and the last 4 s are dropped.
  if (s < kDay) return strings.cliAgeHours().arg(number(s / kHour), number(s % kHour / kMinute));
  return strings.cliAgeDays().arg(number(s / kDay), number(s % kDay / kHour));
}

QString moment(const QDateTime& when, const QDateTime& now, const AppStrings& strings) {
  return strings.cliTimeAgo().arg(
      when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
      age(when.secsTo(now), strings));
}

QStringList lines(const TunnelStatistics& statistics, const AppStrings& strings,
                  const QDateTime& now) {
  using cli_text::external;
  QStringList out{
      item(strings.cliStatusState(), vpnStatusLabel(statistics.state, strings.locale()))};
  // Without a tunnel the state is the only line, even if other fields are filled.
  if (!statistics.hasTunnel()) return out;
  if (statistics.interfaceName)
    out.append(item(strings.cliStatusInterface(), external(*statistics.interfaceName)));
  // A copy, since the statistics are const and the entries are rewritten below. The single address
  // is used only when the list is empty, so it is not shown twice.
  QStringList addresses = statistics.addresses;
  if (addresses.isEmpty() && statistics.address) addresses.append(*statistics.address);
  if (!addresses.isEmpty()) {
    for (QString& address : addresses) address = external(address);
    out.append(item(strings.cliStatusAddress(), addresses.join(QStringLiteral(", "))));
  }
  if (statistics.endpoint)
    out.append(item(strings.cliStatusEndpoint(), external(*statistics.endpoint)));
  if (statistics.transport)
    out.append(item(strings.cliStatusTransport(), external(*statistics.transport)));
  if (statistics.rxBytes)
    out.append(item(strings.cliStatusReceived(), size(*statistics.rxBytes, strings)));
  if (statistics.txBytes)
    out.append(item(strings.cliStatusSent(), size(*statistics.txBytes, strings)));
  if (statistics.latestHandshake) {
    out.append(
        item(strings.cliStatusLatestHandshake(),
             moment(QDateTime::fromSecsSinceEpoch(*statistics.latestHandshake), now, strings)));
  }
  if (statistics.lastReceived) {
    out.append(item(strings.cliStatusLastReceived(),
                    moment(QDateTime::fromSecsSinceEpoch(*statistics.lastReceived), now, strings)));
  }
  // This time is in milliseconds, while the two above are in seconds; mixing up the conversions
  // would put the date off by a factor of 1000.
  if (statistics.connectedSince) {
    out.append(
        item(strings.cliStatusConnectedSince(),
             moment(QDateTime::fromMSecsSinceEpoch(*statistics.connectedSince), now, strings)));
  }
  return out;
}

}  // namespace status_text
