#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// An IPv4 address or block in host byte order, as the engine's netlink and routing code pass them.
struct Ipv4Prefix {
  quint32 address = 0;
  int length = 32;

  // "a.b.c.d/n" (n 0 to 32); with allowBare also "a.b.c.d" (as /32). None for anything else.
  static std::optional<Ipv4Prefix> parse(const QString& text, bool allowBare = false);
  // The block's first address (host bits cleared).
  Ipv4Prefix network() const;
  QString toString() const;
  friend bool operator==(const Ipv4Prefix&, const Ipv4Prefix&) = default;
};

// "a.b.c.d" in host byte order; none when the text is not exactly a dotted IPv4 address.
std::optional<quint32> parseIpv4(const QString& text);
QString ipv4Text(quint32 address);
