#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

#include "engine/linux/kernel_wireguard.h"

// A WireGuard interface of this engine: the kernel's where the module exists, else wireguard-go.
// close() takes the interface down; a device destroyed without it does the same, blocking.
class WireGuardDevice {
 public:
  virtual ~WireGuardDevice() = default;
  virtual QString kind() const = 0;  // "kernel" or "wireguard-go"
  const QString& name() const { return _name; }
  // Sets the private key, the firewall mark and the one peer. Throws std::runtime_error with a
  // reason on failure.
  virtual void configure(const WireGuardSettings& settings) = 0;
  // The peer's handshake and byte counts. Throws std::runtime_error on failure.
  virtual WireGuardPeerStatistics peerStatistics() = 0;
  // Seconds since the epoch of the last completed handshake; 0 when none yet. Throws on failure.
  qint64 lastHandshake() { return peerStatistics().lastHandshake; }
  // Removes the interface without blocking the calling thread, and never throws. The device is of
  // no more use afterwards. It may be destroyed while this runs; its destructor then takes over.
  virtual QCoro::Task<void> close() = 0;

 protected:
  explicit WireGuardDevice(QString name) : _name(std::move(name)) {}

 private:
  QString _name;
};

// A new WireGuard interface NAME: the kernel's when tryKernel and the kernel has the link type,
// else wireguard-go (program). Throws std::runtime_error with a reason on failure.
QCoro::Task<std::unique_ptr<WireGuardDevice>> createWireGuardDevice(QString name, bool tryKernel,
                                                                    QString wireGuardGo);
