#include "engine/ip_prefix.h"

#include <QStringList>

namespace {

std::optional<quint32> parseV4(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return std::nullopt;
  quint32 value = 0;
  for (const QString& part : parts) {
    // Decimal only, no sign, no leading zeros (which some parsers read as octal).
    if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
      return std::nullopt;
    for (const QChar c : part) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    }
    const uint octet = part.toUInt();
    if (octet > 255) return std::nullopt;
    value = (value << 8) | octet;
  }
  return value;
}

std::optional<quint16> parseHexGroup(const QString& group) {
  if (group.isEmpty() || group.size() > 4) return std::nullopt;
  bool ok = false;
  const uint value = group.toUInt(&ok, 16);
  if (!ok) return std::nullopt;
  for (const QChar c : group) {
    if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
        !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
      return std::nullopt;
  }
  return quint16(value);
}

// The groups of one side of "::" (an IPv4 tail counts as two groups); none when unreadable.
std::optional<QList<quint16>> parseGroups(const QString& text, bool mayEndInV4) {
  QList<quint16> groups;
  if (text.isEmpty()) return groups;
  const QStringList parts = text.split(QLatin1Char(':'));
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const QString& part = parts[i];
    if (i == parts.size() - 1 && mayEndInV4 && part.contains(QLatin1Char('.'))) {
      const auto v4 = parseV4(part);
      if (!v4) return std::nullopt;
      groups.append(quint16(*v4 >> 16));
      groups.append(quint16(*v4 & 0xffff));
      continue;
    }
    const auto group = parseHexGroup(part);
    if (!group) return std::nullopt;
    groups.append(*group);
  }
  return groups;
}

std::optional<std::array<quint8, 16>> parseV6(const QString& text) {
  if (!text.contains(QLatin1Char(':')) || text.size() > 45) return std::nullopt;
  QList<quint16> groups;
  const qsizetype gap = text.indexOf(QLatin1String("::"));
  if (gap >= 0) {
    if (text.indexOf(QLatin1String("::"), gap + 1) >= 0) return std::nullopt;
    const auto head = parseGroups(text.left(gap), false);
    const auto tail = parseGroups(text.mid(gap + 2), true);
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    groups = *head;
    for (qsizetype i = head->size() + tail->size(); i < 8; ++i) groups.append(0);
    groups += *tail;
  } else {
    const auto all = parseGroups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    groups = *all;
  }
  std::array<quint8, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[2 * size_t(i)] = quint8(groups[i] >> 8);
    bytes[2 * size_t(i) + 1] = quint8(groups[i] & 0xff);
  }
  return bytes;
}

}  // namespace

IpAddress IpAddress::v4(quint32 hostOrder) {
  IpAddress address;
  address._family = Family::v4;
  for (int i = 0; i < 4; ++i) address._bytes[size_t(i)] = quint8(hostOrder >> (24 - 8 * i));
  return address;
}

IpAddress IpAddress::v6(const std::array<quint8, 16>& bytes) {
  IpAddress address;
  address._family = Family::v6;
  address._bytes = bytes;
  return address;
}

std::optional<IpAddress> IpAddress::parse(const QString& text) {
  if (const auto v4Value = parseV4(text)) return v4(*v4Value);
  if (const auto v6Bytes = parseV6(text)) return v6(*v6Bytes);
  return std::nullopt;
}

quint32 IpAddress::toV4() const {
  if (!isV4()) return 0;
  return (quint32(_bytes[0]) << 24) | (quint32(_bytes[1]) << 16) | (quint32(_bytes[2]) << 8) |
         quint32(_bytes[3]);
}

int IpAddress::bits() const {
  switch (_family) {
    case Family::v4:
      return 32;
    case Family::v6:
      return 128;
    case Family::none:
      break;
  }
  return 0;
}

QString IpAddress::toString() const {
  if (isV4()) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(_bytes[0])
        .arg(_bytes[1])
        .arg(_bytes[2])
        .arg(_bytes[3]);
  }
  if (!isV6()) return QString();
  // RFC 5952: lower case, the longest run of two or more zero groups as "::" (the first of equals).
  quint16 groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = quint16((_bytes[2 * size_t(i)] << 8) | _bytes[2 * size_t(i) + 1]);
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  QString text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += QLatin1String("::");
      i += bestLength - 1;
      continue;
    }
    if (!text.isEmpty() && !text.endsWith(QLatin1Char(':'))) text += QLatin1Char(':');
    text += QString::number(groups[i], 16);
  }
  return text;
}

std::optional<IpPrefix> IpPrefix::parse(const QString& text, bool allowBare) {
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  if (slash < 0) {
    if (!allowBare) return std::nullopt;
    const auto address = IpAddress::parse(text);
    if (!address) return std::nullopt;
    return host(*address);
  }
  const auto address = IpAddress::parse(text.left(slash));
  const QString lengthText = text.mid(slash + 1);
  if (!address || lengthText.isEmpty() || lengthText.size() > 3) return std::nullopt;
  for (const QChar c : lengthText) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  const int length = lengthText.toInt();
  if (length > address->bits()) return std::nullopt;
  return IpPrefix{*address, length};
}

IpPrefix IpPrefix::network() const {
  std::array<quint8, 16> bytes = address.bytes();
  const int bits = address.bits();
  for (int bit = length; bit < bits; ++bit) bytes[size_t(bit / 8)] &= quint8(~(0x80u >> (bit % 8)));
  IpAddress cleared = address.isV4()
                          ? IpAddress::v4((quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) |
                                          (quint32(bytes[2]) << 8) | quint32(bytes[3]))
                          : IpAddress::v6(bytes);
  if (address.isNull()) cleared = IpAddress();
  return IpPrefix{cleared, length};
}

bool IpPrefix::contains(const IpAddress& other) const {
  if (other.family() != address.family() || address.isNull()) return false;
  return IpPrefix{other, length}.network().address == network().address;
}

bool IpPrefix::covers(const IpPrefix& other) const {
  return other.length >= length && contains(other.address);
}

bool IpPrefix::overlaps(const IpPrefix& other) const {
  return covers(other) || other.covers(*this);
}

QString IpPrefix::toString() const {
  return address.toString() + QLatin1Char('/') + QString::number(length);
}
