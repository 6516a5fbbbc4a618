#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "engine/ip_prefix.h"
#include "engine/linux/netlink.h"

// What the kernel WireGuard device (or wireguard-go) is given: one peer.
struct WireGuardSettings {
  QByteArray privateKey;      // 32 bytes
  QByteArray peerPublicKey;   // 32 bytes
  IpAddress endpointAddress;  // IPv4 or IPv6; null: none
  quint16 endpointPort = 0;
  int persistentKeepalive = 25;  // seconds; 0 off
  QList<IpPrefix> allowedIps;    // either family
  // Put on the device's own UDP packets, so that policy rules can keep them out of the tunnel;
  // 0: none.
  quint32 fwmark = 0;
};

// What the device reports of its peers; with more than one, the latest handshake and the sums.
struct WireGuardPeerStatistics {
  qint64 lastHandshake = 0;  // seconds since the epoch of the last completed handshake; 0: none
  quint64 rxBytes = 0;
  quint64 txBytes = 0;
};

// The kernel's WireGuard over generic netlink ("wireguard" family, WG_CMD_SET_DEVICE /
// WG_CMD_GET_DEVICE), on an interface made with RtNetlink::createLink(name, "wireguard"). Failures
// throw NetlinkError.
namespace kernel_wireguard {
// Replaces the device's private key, firewall mark and its peers with the one peer of the
// settings.
void configure(const QString& interfaceName, const WireGuardSettings& settings);
WireGuardPeerStatistics peerStatistics(const QString& interfaceName);
}  // namespace kernel_wireguard
