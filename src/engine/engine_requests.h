#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/services/channel.h"
#include "engine/ip_prefix.h"

// The channel's requests read and checked into typed values at the edge, before any of them
// reaches the tunnel state machine: every parse either returns a whole request or throws the
// ChannelError the client is told (INVALID_ARGUMENT, INVALID_PORT, INVALID_ADDRESS, INVALID_ROUTE,
// INVALID_DNS, WG_INVALID_KEY, SSL_COOKIE_MISSING). Keys and cookies never appear in an error.

enum class TunnelProtocol { wireGuard, ssl };

struct ConnectRequest {
  TunnelProtocol protocol = TunnelProtocol::wireGuard;
  QString server;                          // trimmed: an address text or a host name
  std::optional<IpAddress> serverAddress;  // when server is an address
  quint16 port = 0;
  // WireGuard only: the keys (32 bytes each) and the client's tunnel addresses.
  QByteArray privateKey;
  QByteArray peerPublicKey;
  QList<IpPrefix> clientAddresses;
  // SSL VPN only: the "webvpn" value of the gateway sign-in's cookies.
  QString cookie;
  QList<IpPrefix> routes;
  QList<IpAddress> dnsServers;
  bool splitRouting = true;
};

struct NetworkConfigRequest {
  QList<IpAddress> dnsServers;
  QList<IpPrefix> routes;
  int mtu = 0;  // 576 to 9000
};

// What the firewall of a full tunnel lets through besides the tunnel.
struct LeakProtectionRequest {
  bool allowLocalNetworks = true;
};

// Bypass targets: blocks as given, and host names still to be looked up.
struct BypassRequest {
  QList<IpPrefix> blocks;
  QStringList hostNames;
};

namespace engine_requests {

ConnectRequest parseConnect(const std::optional<ChannelMap>& args);
NetworkConfigRequest parseNetworkConfig(const std::optional<ChannelMap>& args);
BypassRequest parseBypass(const std::optional<ChannelMap>& args);
LeakProtectionRequest parseLeakProtection(const std::optional<ChannelMap>& args);

// A bypass list at most this long, with at most this many distinct host names in it.
inline constexpr int kMaxBypassTargets = 1024;
inline constexpr int kMaxBypassHostNames = 64;

inline constexpr int kMinMtu = 576;
inline constexpr int kMaxMtu = 9000;

}  // namespace engine_requests
