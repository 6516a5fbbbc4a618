/*
 * Copies the controller's pushed messages into rows for a view and counts the unread ones. The
 * base class calls follow and then refresh when a controller is set; after that, each change
 * signal rebuilds the rows. Reading is tracked by one remembered message id, not by a flag per
 * row.
 */
#include "app/models/message_list_model.h"

#include "core/repositories/backend_records.h"
#include "core/state/app_controller.h"

int MessageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(_rows.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  // Rejects an index outside the current rows, which keeps the lookup below in range.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return QVariant();
  const Row& row = _rows.at(index.row());
  switch (role) {
    case MessageIdRole:
      return row.messageId;
    case Qt::DisplayRole:
    case TextRole:
      return row.text;
    case UrlRole:
      return row.url;
    case CarryCredentialsRole:
      return row.carryCredentials;
    case ReceivedAtRole:
      return row.receivedAt;
    default:
      return QVariant();
  }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
  return {{MessageIdRole, "messageId"},
          {TextRole, "text"},
          {UrlRole, "url"},
          {CarryCredentialsRole, "carryCredentials"},
          {ReceivedAtRole, "receivedAt"}};
}

int MessageListModel::unread() const {
  // Newest first: the rows before the newest one read.
  for (qsizetype row = 0; row < _rows.size(); ++row)
    if (_rows.at(row).messageId == _readUpTo) return int(row);
  return int(_rows.size());
}

void MessageListModel::markAllRead() {
  const QString newest = _rows.isEmpty() ? QString() : _rows.first().messageId;
  if (newest == _readUpTo) return;
  _readUpTo = newest;
  emit unreadChanged();
}

void MessageListModel::follow(AppController& controller) {
  watch(controller, &AppController::messagesChanged);
}

void MessageListModel::refresh() {
  QList<Row> next;
  if (const AppController* c = controller()) {
    for (const PushMessage& message : c->messages()) {
      next.append({message.id, message.textOrEmpty(), message.urlOrEmpty(),
                   message.carryCredentials,
                   message.receivedAt.dateTime.toString(QStringLiteral("yyyy-MM-dd HH:mm"))});
    }
  }
  replaceRows(_rows, std::move(next));
  // The count depends on row positions, and replaceRows does not announce it.
  emit unreadChanged();
}
