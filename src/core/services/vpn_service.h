#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>
#include <optional>

#include "core/models/tunnel_statistics.h"
#include "core/models/vpn_status.h"
#include "core/repositories/backend_records.h"

// The named arguments of a connect.
struct VpnConnectOptions {
  QString password;
  VpnProtocol protocol = VpnProtocol::ssl;  // never auto
  QStringList routes;
  bool splitRouting = true;
  QString username;
};

// The VPN engine bridge. statusChanged is the status stream: each listener sees the changes made
// after it connected; nothing is replayed.
class VpnService : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~VpnService() override = default;

  // How the engine guards a full tunnel's next connect: whether the local network stays
  // reachable beside it (and while it blocks after a lost tunnel). Sent before each connect.
  virtual QCoro::Task<void> setLeakProtection(bool allowLan) = 0;
  virtual QCoro::Task<void> connect(LiNode node, VpnConnectOptions options) = 0;
  virtual QCoro::Task<void> disconnect() = 0;
  virtual QCoro::Task<VpnStatus> getStatus() = 0;
  virtual QCoro::Task<std::optional<QString>> getLastError() = 0;
  // The tunnel's figures as the engine has them now; like getStatus, it broadcasts nothing.
  virtual QCoro::Task<TunnelStatistics> getStatistics() = 0;
  virtual QCoro::Task<bool> isElevated() = 0;
  virtual QCoro::Task<void> applyNetworkConfig(NetworkConfig config) = 0;
  virtual QCoro::Task<void> applyDefaultRoute() = 0;
  // The custom bypass rules' targets, in list order; and the withdrawal of the default route.
  virtual QCoro::Task<void> applyBypassRoutes(QStringList targets) = 0;
  virtual QCoro::Task<void> removeDefaultRoute() = 0;
  // Gives up a connect that is still under way (its caller stopped waiting): it makes no further
  // request and never reaches the engine's "connect".
  virtual void abandonConnect() {}
  virtual void dispose() = 0;

 signals:
  void statusChanged(VpnStatus status);
  void statusStreamClosed();
};
