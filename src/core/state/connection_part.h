#pragma once

#include <QList>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/common/cancel_token.h"
#include "core/models/vpn_status.h"
#include "core/repositories/backend_records.h"

// The connection: what holds the controller (one sign-in or connect at a time), the status the
// screens show, the user's choice of node and protocol, the network configuration and the
// connect watchdog. Each setter raises the signals of the values it moved.
class ConnectionPart : public QObject {
  Q_OBJECT

 public:
  using Activity = vpn::Activity;
  using QObject::QObject;

  Activity activity() const { return _activity; }
  bool busy() const { return _activity != Activity::idle; }
  // Every change of the activity hands the controller to a new holder and cancels the token of the
  // one before: an operation ends only its own turn, so the tail of an attempt that was given up
  // cannot end (or undo) the next one. The holder itself passes its token to change the activity
  // and keep its turn.
  CancelToken begin(Activity value, const std::optional<CancelToken>& holder = std::nullopt);
  // Only the holder's token is not cancelled.
  bool holds(const CancelToken& turn) const { return busy() && !turn.cancelled(); }
  // Ends the turn if it is still this one; true when it did.
  bool end(const CancelToken& turn);

  VpnStatus status() const { return _status; }
  void setStatus(VpnStatus value);
  // The engine's "disconnected" arriving while an attempt shows "connecting" is the state before
  // the attempt, not its outcome: it is held back until the attempt ends. True when held.
  bool holdPreAttemptStatus(VpnStatus value);
  // The held status, handed out once.
  std::optional<VpnStatus> takeHeldStatus();
  // The engine's last "error" came with its report that the tunnel was lost and the traffic
  // outside it stays blocked; any other status of the engine ends it.
  bool engineBlocks() const { return _engineBlocks; }
  void setEngineBlocks(bool value);

  const std::optional<LiNode>& selectedNode() const { return _selectedNode; }
  void selectNode(std::optional<LiNode> node);
  VpnProtocol selectedProtocol() const { return _selectedProtocol; }
  void selectProtocol(VpnProtocol protocol);
  const std::optional<NetworkConfig>& networkConfig() const { return _networkConfig; }
  void setNetworkConfig(std::optional<NetworkConfig> config);
  // A new service starts with no node, protocol or network configuration chosen.
  void resetChoices();

  // The network configuration's nodes when it has any, else the service's.
  QList<LiNode> availableNodes(const std::optional<LiInfo>& info) const;
  // A lone node is chosen for the user.
  void autoSelectSingleNode(const std::optional<LiInfo>& info);
  QList<VpnProtocol> availableProtocols(const std::optional<LiInfo>& info) const;

  // One watchdog at a time; arming again replaces it.
  void armWatchdog(std::chrono::milliseconds limit, QObject* context, std::function<void()> fired);
  void cancelWatchdog();
  bool watchdogArmed() const { return _watchdog != nullptr; }

 signals:
  void activityChanged();
  void busyChanged();
  void statusChanged();
  void engineBlocksChanged();
  void selectedNodeChanged();
  void selectedProtocolChanged();
  void networkConfigChanged();

 private:
  void setActivity(Activity value);

  Activity _activity = Activity::idle;
  CancelToken _holder;
  VpnStatus _status = VpnStatus::disconnected;
  std::optional<VpnStatus> _heldStatus;
  bool _engineBlocks = false;
  std::optional<LiNode> _selectedNode;
  VpnProtocol _selectedProtocol = VpnProtocol::autoSelect;
  std::optional<NetworkConfig> _networkConfig;
  std::unique_ptr<QTimer> _watchdog;
};
