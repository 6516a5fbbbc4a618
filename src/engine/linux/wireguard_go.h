#pragma once

#include <QCoro/QCoroTask>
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
  // Starts wireguard-go for the interface and waits, at most timeoutMs and without blocking the
  // calling thread's event loop, until its UAPI socket answers. Throws std::runtime_error with a
  // reason a user can act on (e.g. "wireguard-go is not installed") on failure; nothing is left
  // behind then. The process gets its parent-death signal when the calling thread ends, so start()
  // belongs on a thread that lives as long as the device.
  static QCoro::Task<std::unique_ptr<WireGuardGoDevice>> start(
      QString name, int timeoutMs = 5000, QString program = QStringLiteral("wireguard-go"));
  ~WireGuardGoDevice() override;

  QString kind() const override { return QStringLiteral("wireguard-go"); }
  void configure(const WireGuardSettings& settings) override;
  WireGuardPeerStatistics peerStatistics() override;
  // SIGTERM, which lets wireguard-go remove its interface and socket, then SIGKILL when it has not
  // ended within 3 s; awaited without blocking.
  QCoro::Task<void> close() override;
  // 0 once closed.
  qint64 processId() const;

  // The UAPI socket's path for an interface name.
  static QString socketPath(const QString& name);

 private:
  explicit WireGuardGoDevice(QString name);
  // One request over the UAPI socket; the answer's lines up to the blank line. Throws on an
  // "errno=N" other than 0, or when the socket does not answer in time.
  QList<QByteArray> _exchange(const QByteArray& request);
  // After the process ended: its socket file and interface, unless a later wireguard-go has the
  // name now.
  void _removeLeftovers();

  std::unique_ptr<QProcess> _process;
};
