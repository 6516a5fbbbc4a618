/*
 * Keeps two lists in step: the rows a view reads, and the node objects that select hands back to
 * the controller. Both are built again in refresh from the same pass over the controller's nodes,
 * so a row number finds its node in either.
 */
#include "app/models/node_list_model.h"

#include "core/state/app_controller.h"

int NodeListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(_rows.size());
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return QVariant();
  const Row& row = _rows.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return row.name;
    case ProtocolNameRole:
      return row.protocolName;
    case IsSelectedRole:
      return row.isSelected;
    default:
      return QVariant();
  }
}

QHash<int, QByteArray> NodeListModel::roleNames() const {
  return {{NameRole, "name"}, {ProtocolNameRole, "protocolName"}, {IsSelectedRole, "isSelected"}};
}

void NodeListModel::select(int row) {
  AppController* c = controller();
  if (!c || row < 0 || row >= _nodes.size()) return;
  c->selectNode(_nodes.at(row));
}

void NodeListModel::follow(AppController& controller) {
  watch(controller, &AppController::availableNodesChanged);
  // The selection mark is part of the row, so a new choice updates the rows that lose or gain it
  // in place.
  watch(controller, &AppController::selectedNodeChanged);
}

void NodeListModel::refresh() {
  QList<Row> next;
  QList<LiNode> nodes;
  if (const AppController* c = controller()) {
    // With nothing selected this is empty and no row is marked.
    const std::optional<LiNode>& selected = c->selectedNode();
    nodes = c->availableNodes();
    for (const LiNode& node : std::as_const(nodes)) {
      next.append({node.identity, node.name, node.protocolName(),
                   selected && node.identity == selected->identity});
    }
  }
  // Replaced before mergeRows emits its signals, so a handler that calls select already picks from
  // the new nodes.
  _nodes = std::move(nodes);
  mergeRows(_rows, std::move(next), [](const Row& row) { return QString::number(row.identity); });
}
