#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "engine/linux/ipv4.h"
#include "engine/linux/netlink.h"

// What the kernel WireGuard device (or wireguard-go) is given: one peer.
struct WireGuardSettings {
  QByteArray privateKey;     // 32 bytes
  QByteArray peerPublicKey;  // 32 bytes
  quint32 endpointAddress = 0;
  quint16 endpointPort = 0;
  int persistentKeepalive = 25;  // seconds; 0 off
  QList<Ipv4Prefix> allowedIps;
};

// The kernel's WireGuard over generic netlink ("wireguard" family, WG_CMD_SET_DEVICE /
// WG_CMD_GET_DEVICE), on an interface made with RtNetlink::createLink(name, "wireguard"). Failures
// throw NetlinkError.
namespace kernel_wireguard {
// Replaces the device's private key and its peers with the one peer of the settings.
void configure(const QString& interfaceName, const WireGuardSettings& settings);
// Seconds since the epoch of the peer's last completed handshake; 0 when none yet.
qint64 lastHandshake(const QString& interfaceName);
}  // namespace kernel_wireguard
