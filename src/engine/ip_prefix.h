#pragma once

#include <QString>
#include <QtGlobal>
#include <array>
#include <optional>

// An IPv4 or IPv6 address, as the engine's requests, routes, rules and firewall pass them. The
// bytes are in network order; an IPv4 address uses the first four.
class IpAddress {
 public:
  enum class Family { none, v4, v6 };

  IpAddress() = default;
  static IpAddress v4(quint32 hostOrder);
  static IpAddress v6(const std::array<quint8, 16>& bytes);
  // "a.b.c.d" or an IPv6 text (RFC 4291, with "::"; no zone). None for anything else, names and
  // IPv4 forms like "1.2.3" included.
  static std::optional<IpAddress> parse(const QString& text);

  Family family() const { return _family; }
  bool isNull() const { return _family == Family::none; }
  bool isV4() const { return _family == Family::v4; }
  bool isV6() const { return _family == Family::v6; }
  // The IPv4 address in host order; 0 for anything else.
  quint32 toV4() const;
  const std::array<quint8, 16>& bytes() const { return _bytes; }
  // The address length in bits: 32 or 128 (0 for none).
  int bits() const;
  QString toString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family _family = Family::none;
  std::array<quint8, 16> _bytes{};
};

// An address with a prefix length: a block such as 10.0.0.0/8 or 2001:db8::/32, or an address on
// an interface such as 10.77.0.10/32.
struct IpPrefix {
  IpAddress address;
  int length = 0;

  // "ADDRESS/N" (N within the family's bits); with allowBare also "ADDRESS" (a host prefix).
  static std::optional<IpPrefix> parse(const QString& text, bool allowBare = false);
  static IpPrefix host(const IpAddress& address) { return {address, address.bits()}; }

  // The block's first address (host bits cleared).
  IpPrefix network() const;
  bool contains(const IpAddress& other) const;
  // Whether every address of other is in this block.
  bool covers(const IpPrefix& other) const;
  bool overlaps(const IpPrefix& other) const;
  bool isV4() const { return address.isV4(); }
  bool isV6() const { return address.isV6(); }
  QString toString() const;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};
