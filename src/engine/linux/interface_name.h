#pragma once

#include <net/if.h>

#include <QString>

// The kernel's rules for an interface name (dev_valid_name), kept to printable ASCII: the name of
// a tunnel the engine makes also becomes a file name (wireguard-go's control socket) and a tun
// device request.
inline bool validTunnelInterfaceName(const QString& name) {
  if (name.isEmpty() || name.size() >= IFNAMSIZ) return false;
  if (name == QLatin1String(".") || name == QLatin1String("..")) return false;
  for (const QChar c : name) {
    if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) return false;
    if (c == QLatin1Char('/') || c == QLatin1Char(':')) return false;
  }
  return true;
}
