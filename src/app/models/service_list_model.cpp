/*
 * Keeps a copy of the controller's service entries as rows for a view and answers look-ups by row
 * or by id from that copy. A change of the entries, or of the session's address or user, runs
 * refresh, which builds the rows again and merges them into the old ones. Look-ups that find
 * nothing return an empty string.
 */
#include "app/models/service_list_model.h"

#include "core/models/service_entry.h"
#include "core/state/app_controller.h"

int ServiceListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(_rows.size());
}

QVariant ServiceListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return QVariant();
  const Row& row = _rows.at(index.row());
  switch (role) {
    case ServiceIdRole:
      return row.serviceId;
    case LiUrlRole:
      return row.liUrl;
    case UsernameRole:
      return row.username;
    case ServerNameRole:
      return row.serverName;
    case Qt::DisplayRole:
    case TitleRole:
      // The title falls back to the address while the server's name is empty; the ServerNameRole
      // value stays empty then.
      return row.serverName.isEmpty() ? row.liUrl : row.serverName;
    case IsActiveRole:
      return row.isActive;
    case IsCurrentRole:
      return row.isCurrent;
    default:
      return QVariant();
  }
}

QHash<int, QByteArray> ServiceListModel::roleNames() const {
  return {{ServiceIdRole, "serviceId"},   {LiUrlRole, "liUrl"}, {UsernameRole, "username"},
          {ServerNameRole, "serverName"}, {TitleRole, "title"}, {IsActiveRole, "isActive"},
          {IsCurrentRole, "isCurrent"}};
}

QString ServiceListModel::serviceIdAt(int row) const {
  return row >= 0 && row < _rows.size() ? _rows.at(row).serviceId : QString();
}

QString ServiceListModel::preferredServiceId() const {
  // The first active row wins; with none active, the first row of the list does.
  for (const Row& row : _rows)
    if (row.isActive) return row.serviceId;
  return _rows.isEmpty() ? QString() : _rows.first().serviceId;
}

QString ServiceListModel::liUrlOf(const QString& serviceId) const {
  for (const Row& row : _rows)
    if (row.serviceId == serviceId) return row.liUrl;
  return QString();
}

void ServiceListModel::follow(AppController& controller) {
  watch(controller, &AppController::servicesChanged);
  // The session's address and user decide which entry is the current one.
  watch(controller, &AppController::liUrlChanged);
  // Without this, switching users at the same address would leave the old row marked as current.
  watch(controller, &AppController::usernameChanged);
}

void ServiceListModel::refresh() {
  QList<Row> next;
  if (const AppController* c = controller()) {
    const QString& liUrl = c->liUrl();
    const QString& username = c->username();
    for (const ServiceEntry& entry : c->services()) {
      // Both parts must match exactly, letter case included: of two entries with one address, just
      // the session user's is current. This is apart from isActive, which is copied from the
      // entry.
      next.append({entry.id, entry.liUrl, entry.username, entry.serverName, entry.isActive,
                   entry.liUrl == liUrl && entry.username == username});
    }
  }
  // Keyed by id, so an entry whose name or marks change keeps its row and is updated in place.
  mergeRows(_rows, std::move(next), [](const Row& row) { return row.serviceId; });
}
