/*
 * Turns the engine's loosely typed statistics answer into a typed record, and turns that record
 * back into JSON. The answer goes through one reader per kind of value, and each reader looks up
 * its key, gives an empty result for a missing or null value and throws through a shared error
 * builder when the type is wrong. Reading therefore stops at the first bad member, and no partly
 * filled record reaches the caller. Writing mirrors this, with empty optionals becoming JSON null.
 */
#include "core/models/tunnel_statistics.h"

#include <QJsonArray>
#include <QVariantMap>
#include <cmath>
#include <limits>

#include "core/common/errors.h"

namespace {

// A key missing from the map yields an invalid variant, while a JSON null arrives as a valid
// variant that is null, so both tests are needed.
bool isEmpty(const QVariant& value) {
  return !value.isValid() || value.isNull();
}

// Builds the error without throwing it, so call sites keep a visible throw. Only the type of the
// value goes into the message, not its content.
FormatError wrongKind(const char* key, const char* wanted, const QVariant& value) {
  return FormatError(
      QStringLiteral("getStatistics answered \"%1\" that is not %2: %3")
          .arg(QLatin1String(key), QLatin1String(wanted), QString::fromLatin1(value.typeName())));
}

std::optional<QString> text(const QVariantMap& map, const char* key) {
  const QVariant value = map.value(QLatin1String(key));
  if (isEmpty(value)) return std::nullopt;
  if (value.typeId() != QMetaType::QString) throw wrongKind(key, "a text", value);
  const QString text = value.toString();
  // An empty text counts as no value, so an optional filled here never holds an empty string.
  if (text.isEmpty()) return std::nullopt;
  return text;
}

QStringList texts(const QVariantMap& map, const char* key) {
  const QVariant value = map.value(QLatin1String(key));
  if (isEmpty(value)) return {};
  // A caller in this process may hand over a ready string list, which is taken as it is; a list
  // that came from JSON is a variant list and is checked item by item below.
  if (value.typeId() == QMetaType::QStringList) return value.toStringList();
  if (value.typeId() != QMetaType::QVariantList) throw wrongKind(key, "a list of texts", value);
  QStringList out;
  const QVariantList items = value.toList();
  for (const QVariant& item : items) {
    // One item of another type rejects the whole list. The error names the type of the list, not
    // that of the item.
    if (item.typeId() != QMetaType::QString) throw wrongKind(key, "a list of texts", value);
    out.append(item.toString());
  }
  return out;
}

// JSON brings whole numbers as long long or double, the engine in this process as int.
std::optional<qint64> count(const QVariantMap& map, const char* key) {
  const QVariant value = map.value(QLatin1String(key));
  if (isEmpty(value)) return std::nullopt;
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
      return value.toLongLong();
    case QMetaType::ULongLong: {
      const qulonglong number = value.toULongLong();
      // Without this check a value above the signed maximum would turn negative in the cast.
      if (number > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
        throw wrongKind(key, "a number in range", value);
      return static_cast<qint64>(number);
    }
    case QMetaType::Float:
    case QMetaType::Double: {
      // 2^63 exactly: the first double past qint64's range (converting beyond it is undefined).
      constexpr double kLimit = 9223372036854775808.0;
      // The fraction is dropped toward zero before the range test: 12.9 gives 12 and -12.9 gives
      // -12. NaN and the infinities pass through trunc unchanged and are caught by isfinite. The
      // lower bound itself is accepted, because -2^63 fits in qint64.
      const double number = std::trunc(value.toDouble());
      if (!std::isfinite(number) || number >= kLimit || number < -kLimit)
        throw wrongKind(key, "a number in range", value);
      return static_cast<qint64>(number);
    }
    default:
      throw wrongKind(key, "a number", value);
  }
}

QJsonValue json(const std::optional<QString>& value) {
  return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue json(const std::optional<qint64>& value) {
  return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

}  // namespace

// The error state alone does not count as a tunnel, but error or disconnected together with an
// interface name does.
bool TunnelStatistics::hasTunnel() const {
  return state == VpnStatus::connected || state == VpnStatus::connecting ||
         state == VpnStatus::disconnecting || interfaceName.has_value();
}

TunnelStatistics TunnelStatistics::fromChannelAnswer(const QVariant& answer) {
  TunnelStatistics statistics;
  if (isEmpty(answer)) return statistics;
  if (answer.typeId() != QMetaType::QVariantMap && answer.typeId() != QMetaType::QVariantHash) {
    throw FormatError(QStringLiteral("getStatistics answered a value that is not a map: ") +
                      QString::fromLatin1(answer.typeName()));
  }
  const QVariantMap map = answer.toMap();
  // As the status poll reads it: no value is disconnected, an unknown text an error.
  const QVariant state = map.value(QStringLiteral("state"));
  // When the state is absent or null, the record keeps its default, disconnected.
  if (!isEmpty(state)) {
    if (state.typeId() != QMetaType::QString) throw wrongKind("state", "a text", state);
    statistics.state = parseVpnStatus(state.toString());
  }
  statistics.interfaceName = text(map, "interface");
  statistics.address = text(map, "address");
  statistics.addresses = texts(map, "addresses");
  statistics.endpoint = text(map, "endpoint");
  statistics.transport = text(map, "transport");
  statistics.rxBytes = count(map, "rxBytes");
  statistics.txBytes = count(map, "txBytes");
  statistics.latestHandshake = count(map, "latestHandshake");
  // WireGuard's own word for "no handshake yet".
  if (statistics.latestHandshake == 0) statistics.latestHandshake.reset();
  statistics.lastReceived = count(map, "lastReceived");
  statistics.connectedSince = count(map, "connectedSince");
  return statistics;
}

// A counter of 0 is written as 0 and only an unknown one as null, so readers can tell the two
// apart.
QJsonObject TunnelStatistics::toJson() const {
  return QJsonObject{{QStringLiteral("state"), vpnStatusName(state)},
                     {QStringLiteral("interface"), json(interfaceName)},
                     {QStringLiteral("address"), json(address)},
                     {QStringLiteral("addresses"), QJsonArray::fromStringList(addresses)},
                     {QStringLiteral("endpoint"), json(endpoint)},
                     {QStringLiteral("transport"), json(transport)},
                     {QStringLiteral("rxBytes"), json(rxBytes)},
                     {QStringLiteral("txBytes"), json(txBytes)},
                     {QStringLiteral("latestHandshake"), json(latestHandshake)},
                     {QStringLiteral("lastReceived"), json(lastReceived)},
                     {QStringLiteral("connectedSince"), json(connectedSince)}};
}
