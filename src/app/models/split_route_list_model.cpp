/*
 * Exposes the controller's split routes to QML as a flat list. When refresh runs, it copies the
 * routes into plain rows and merges them into _rows; rowCount and data then answer from _rows
 * alone, so a view never reads the controller directly.
 */
#include "app/models/split_route_list_model.h"

#include "core/models/split_route.h"
#include "core/state/app_controller.h"

int SplitRouteListModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is itself a row, and rows of a flat list have no children.
  return parent.isValid() ? 0 : int(_rows.size());
}

QVariant SplitRouteListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return QVariant();
  const Row& row = _rows.at(index.row());
  switch (role) {
    case NameRole:
      return row.name;
    case Qt::DisplayRole:
    case TargetRole:
      return row.target;
    case ModeRole:
      return row.mode;
    case EnabledRole:
      return row.enabled;
    default:
      return QVariant();
  }
}

QHash<int, QByteArray> SplitRouteListModel::roleNames() const {
  return {{NameRole, "name"}, {TargetRole, "target"}, {ModeRole, "mode"}, {EnabledRole, "enabled"}};
}

void SplitRouteListModel::follow(AppController& controller) {
  watch(controller, &AppController::splitRoutesChanged);
}

void SplitRouteListModel::refresh() {
  QList<Row> next;
  // Without a controller `next` stays empty, and the merge is given no rows.
  if (const AppController* c = controller()) {
    for (const SplitRoute& route : c->splitRoutes()) {
      next.append({route.name, route.target, route.mode, route.enabled});
    }
  }
  // The target identifies a row, so a rule that was only renamed or switched off still counts as
  // the same one.
  mergeRows(_rows, std::move(next), [](const Row& row) { return row.target; });
}
