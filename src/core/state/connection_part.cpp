#include "core/state/connection_part.h"

CancelToken ConnectionPart::begin(Activity value, const std::optional<CancelToken>& holder) {
  _activity = value;
  if (holder && !holder->cancelled()) return *holder;
  _holder.cancel();
  _holder = CancelToken();
  return _holder;
}

bool ConnectionPart::end(const CancelToken& turn) {
  if (!holds(turn)) return false;
  begin(Activity::idle);
  return true;
}

bool ConnectionPart::holdPreAttemptStatus(VpnStatus value) {
  if (_activity == Activity::connecting && _status == VpnStatus::connecting &&
      value == VpnStatus::disconnected) {
    _heldStatus = value;
    return true;
  }
  _heldStatus.reset();
  return false;
}

std::optional<VpnStatus> ConnectionPart::takeHeldStatus() {
  return std::exchange(_heldStatus, std::nullopt);
}

void ConnectionPart::resetChoices() {
  _selectedNode.reset();
  _selectedProtocol = VpnProtocol::autoSelect;
  _networkConfig.reset();
}

QList<LiNode> ConnectionPart::availableNodes(const std::optional<LiInfo>& info) const {
  if (_networkConfig && !_networkConfig->nodes.isEmpty()) return _networkConfig->nodes;
  if (info) return info->nodes;
  return {};
}

void ConnectionPart::autoSelectSingleNode(const std::optional<LiInfo>& info) {
  if (_selectedNode) return;
  const QList<LiNode> nodes = availableNodes(info);
  if (nodes.size() == 1) _selectedNode = nodes.first();
}

QList<VpnProtocol> ConnectionPart::availableProtocols(const std::optional<LiInfo>& info) const {
  const QList<LiNode> nodes = availableNodes(info);
  if (!_selectedNode && nodes.isEmpty()) return {};
  const LiNode node = _selectedNode ? *_selectedNode : nodes.first();
  if (node.protocol == VpnProtocol::autoSelect) return {VpnProtocol::ssl, VpnProtocol::wireguard};
  return {node.protocol};
}

void ConnectionPart::armWatchdog(std::chrono::milliseconds limit, QObject* context,
                                 std::function<void()> fired) {
  cancelWatchdog();
  _watchdog = std::make_unique<QTimer>();
  _watchdog->setSingleShot(true);
  QObject::connect(_watchdog.get(), &QTimer::timeout, context, std::move(fired));
  _watchdog->start(limit);
}

void ConnectionPart::cancelWatchdog() {
  if (!_watchdog) return;
  _watchdog->stop();
  // It may be the timer whose signal is running now.
  _watchdog.release()->deleteLater();
}
