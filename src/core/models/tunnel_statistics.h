#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "core/models/vpn_status.h"

// What the engine's "getStatistics" tells of the tunnel. Each member but the state may be empty:
// no tunnel, or an engine that does not know it.
struct TunnelStatistics {
  VpnStatus state = VpnStatus::disconnected;
  std::optional<QString> interfaceName;  // "interface" on the channel
  std::optional<QString> address;        // the first address with its prefix: "10.77.0.10/32"
  QStringList addresses;
  std::optional<QString> endpoint;   // "192.0.2.1:51820"
  std::optional<QString> transport;  // "wireguard-kernel", "wireguard-go", "ssl-tls", …
  std::optional<qint64> rxBytes;
  std::optional<qint64> txBytes;
  std::optional<qint64> latestHandshake;  // seconds since the epoch (WireGuard)
  std::optional<qint64> lastReceived;     // seconds since the epoch: when bytes last came in
  std::optional<qint64> connectedSince;   // milliseconds since the epoch

  // Whether a tunnel is there to describe: one is up or on its way, or the engine names one.
  bool hasTunnel() const;

  // Reads the channel's answer, a map. Numbers may come as int, long long or double; a missing or
  // null member is empty, and so is no answer at all. A member of the wrong kind, or an answer
  // that is not a map, fails with FormatError.
  static TunnelStatistics fromChannelAnswer(const QVariant& answer);
  // The members under their channel names, the state as its text, empty ones as null.
  QJsonObject toJson() const;

  friend bool operator==(const TunnelStatistics&, const TunnelStatistics&) = default;
};
