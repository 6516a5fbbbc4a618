#include "engine/linux/ipv4.h"

#include "engine/ip_prefix.h"

// The engine's one reading and writing of addresses: the same rules (no octal-looking octets,
// no signs, no short forms) wherever an address comes from.
std::optional<quint32> parseIpv4(const QString& text) {
  const auto address = IpAddress::parse(text);
  if (!address || !address->isV4()) return std::nullopt;
  return address->toV4();
}

QString ipv4Text(quint32 address) {
  return IpAddress::v4(address).toString();
}

std::optional<Ipv4Prefix> Ipv4Prefix::parse(const QString& text, bool allowBare) {
  const auto prefix = IpPrefix::parse(text, allowBare);
  if (!prefix || !prefix->isV4()) return std::nullopt;
  return Ipv4Prefix{prefix->address.toV4(), prefix->length};
}

Ipv4Prefix Ipv4Prefix::network() const {
  const quint32 mask = length == 0 ? 0 : ~quint32(0) << (32 - length);
  return Ipv4Prefix{address & mask, length};
}

QString Ipv4Prefix::toString() const {
  return ipv4Text(address) + QLatin1Char('/') + QString::number(length);
}
