/*
 * Keeps the connection's state and decides whose turn it is to change it. An operation calls begin
 * for a token, checks it with holds after waiting, and gives the turn back with end. The remaining
 * setters go through assignValue, so a signal is raised only for a real change.
 */
#include "core/state/connection_part.h"

#include "core/state/part_value.h"

void ConnectionPart::setActivity(Activity value) {
  const bool wasBusy = busy();
  if (!assignValue(this, _activity, value, &ConnectionPart::activityChanged)) return;
  // Moving between two activities that are both not idle raises activityChanged alone.
  if (busy() != wasBusy) emit busyChanged();
}

CancelToken ConnectionPart::begin(Activity value, const std::optional<CancelToken>& holder) {
  setActivity(value);
  // A token already cancelled does not keep the turn: the call then starts a new one, like a call
  // without a token.
  if (holder && !holder->cancelled()) return *holder;
  _holder.cancel();
  _holder = CancelToken();
  return _holder;
}

void ConnectionPart::setStatus(VpnStatus value) {
  assignValue(this, _status, value, &ConnectionPart::statusChanged);
}

void ConnectionPart::setEngineBlocks(bool value) {
  assignValue(this, _engineBlocks, value, &ConnectionPart::engineBlocksChanged);
}

void ConnectionPart::selectNode(std::optional<LiNode> node) {
  assignValue(this, _selectedNode, std::move(node), &ConnectionPart::selectedNodeChanged,
              [](const auto& a, const auto& b) { return sameNode(a, b); });
}

void ConnectionPart::selectProtocol(VpnProtocol protocol) {
  assignValue(this, _selectedProtocol, protocol, &ConnectionPart::selectedProtocolChanged);
}

void ConnectionPart::setNetworkConfig(std::optional<NetworkConfig> config) {
  assignValue(this, _networkConfig, std::move(config), &ConnectionPart::networkConfigChanged,
              [](const std::optional<NetworkConfig>& a, const std::optional<NetworkConfig>& b) {
                // Two missing configurations are equal. Otherwise the node lists must also match
                // under sameNodes.
                return a == b && (!a || sameNodes(a->nodes, b->nodes));
              });
}

bool ConnectionPart::end(const CancelToken& turn) {
  if (!holds(turn)) return false;
  // Going through begin cancels the finished turn's token, so ending the same turn twice returns
  // false the second time.
  begin(Activity::idle);
  return true;
}

bool ConnectionPart::holdPreAttemptStatus(VpnStatus value) {
  if (_activity == Activity::connecting && _status == VpnStatus::connecting &&
      value == VpnStatus::disconnected) {
    _heldStatus = value;
    return true;
  }
  // Any status that is not held back makes an older held one obsolete.
  _heldStatus.reset();
  return false;
}

std::optional<VpnStatus> ConnectionPart::takeHeldStatus() {
  return std::exchange(_heldStatus, std::nullopt);
}

void ConnectionPart::resetChoices() {
  selectNode(std::nullopt);
  selectProtocol(VpnProtocol::autoSelect);
  setNetworkConfig(std::nullopt);
}

QList<LiNode> ConnectionPart::availableNodes(const std::optional<LiInfo>& info) const {
  if (_networkConfig && !_networkConfig->nodes.isEmpty()) return _networkConfig->nodes;
  if (info) return info->nodes;
  return {};
}

void ConnectionPart::autoSelectSingleNode(const std::optional<LiInfo>& info) {
  // An existing choice is kept, and with no node or several nothing is chosen.
  if (_selectedNode) return;
  const QList<LiNode> nodes = availableNodes(info);
  if (nodes.size() == 1) selectNode(nodes.first());
}

QList<VpnProtocol> ConnectionPart::availableProtocols(const std::optional<LiInfo>& info) const {
  const QList<LiNode> nodes = availableNodes(info);
  if (!_selectedNode && nodes.isEmpty()) return {};
  // Without a selected node the first available one decides. A node set to autoSelect offers both
  // ssl and wireguard, any other just its own protocol.
  const LiNode node = _selectedNode ? *_selectedNode : nodes.first();
  if (node.protocol == VpnProtocol::autoSelect) return {VpnProtocol::ssl, VpnProtocol::wireguard};
  return {node.protocol};
}

void ConnectionPart::armWatchdog(std::chrono::milliseconds limit, QObject* context,
                                 std::function<void()> fired) {
  cancelWatchdog();
  _watchdog = std::make_unique<QTimer>();
  _watchdog->setSingleShot(true);
  // With the context as receiver, Qt drops the connection when that object is destroyed, so the
  // callback cannot run after it. A watchdog that has fired still counts as armed until
  // cancelWatchdog is called.
  QObject::connect(_watchdog.get(), &QTimer::timeout, context, std::move(fired));
  _watchdog->start(limit);
}

void ConnectionPart::cancelWatchdog() {
  if (!_watchdog) return;
  _watchdog->stop();
  // It may be the timer whose signal is running now.
  _watchdog.release()->deleteLater();
}
