/*
 * Converts IPv4 addresses and blocks between dotted text and numbers whose top byte is the first
 * part. Parsing accepts one spelling of an address, so ipv4Text gives back exactly the text that
 * was read; anything else yields no value and throws nothing.
 */
#include "engine/linux/ipv4.h"

#include <QStringList>

std::optional<quint32> parseIpv4(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return std::nullopt;
  quint32 address = 0;
  for (const QString& part : parts) {
    // Digits only, no sign, no spaces, no leading zeros that another parser might read as octal.
    if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
      return std::nullopt;
    for (const QChar c : part) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    }
    const uint value = part.toUInt();
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  return address;
}

QString ipv4Text(quint32 address) {
  return QStringLiteral("%1.%2.%3.%4")
      .arg(address >> 24)
      .arg((address >> 16) & 0xff)
      .arg((address >> 8) & 0xff)
      .arg(address & 0xff);
}

std::optional<Ipv4Prefix> Ipv4Prefix::parse(const QString& text, bool allowBare) {
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  if (slash < 0) {
    if (!allowBare) return std::nullopt;
    const auto address = parseIpv4(text);
    if (!address) return std::nullopt;
    return Ipv4Prefix{*address, 32};
  }
  const auto address = parseIpv4(text.left(slash));
  const QString lengthText = text.mid(slash + 1);
  if (!address || lengthText.isEmpty() || lengthText.size() > 2) return std::nullopt;
  for (const QChar c : lengthText) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  const int length = lengthText.toInt();
  if (length > 32) return std::nullopt;
  return Ipv4Prefix{*address, length};
}

Ipv4Prefix Ipv4Prefix::network() const {
  const quint32 mask = length == 0 ? 0 : ~quint32(0) << (32 - length);
  return Ipv4Prefix{address & mask, length};
}

QString Ipv4Prefix::toString() const {
  return ipv4Text(address) + QLatin1Char('/') + QString::number(length);
}
