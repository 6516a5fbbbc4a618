#pragma once

#include <QProcess>
#include <QString>
#include <memory>

#include "engine/linux/wireguard_device.h"

// WireGuard in user space: Debian's wireguard-go in the foreground, configured over its UAPI
// socket (/var/run/wireguard/NAME.sock, "set=1" / "get=1" exchanges in the text protocol of the
// cross-platform interface). The process dies with the engine (parent-death signal), and a leftover
// interface of a killed run is removed by deleting its link.
class WireGuardGoDevice : public WireGuardDevice {
 public:
  // Starts wireguard-go for the interface and waits (at most timeoutMs, processing nothing else)
  // until its UAPI socket answers. Throws std::runtime_error with a reason a user can act on (e.g.
  // "wireguard-go is not installed") on failure; nothing is left behind then.
  static std::unique_ptr<WireGuardGoDevice> start(
      const QString& name, int timeoutMs = 5000,
      const QString& program = QStringLiteral("wireguard-go"));
  ~WireGuardGoDevice() override;

  QString kind() const override { return QStringLiteral("wireguard-go"); }
  void configure(const WireGuardSettings& settings) override;
  WireGuardPeerStatistics peerStatistics() override;
  qint64 processId() const;

  // The UAPI socket's path for an interface name.
  static QString socketPath(const QString& name);

 private:
  explicit WireGuardGoDevice(QString name);
  // One request over the UAPI socket; the answer's lines up to the blank line. Throws on an
  // "errno=N" other than 0, or when the socket does not answer in time.
  QList<QByteArray> _exchange(const QByteArray& request);

  std::unique_ptr<QProcess> _process;
};
