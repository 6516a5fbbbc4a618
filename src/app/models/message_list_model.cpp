/*
 * Keeps a copy of the controller's messages as rows for a view. Each messagesChanged runs refresh,
 * which builds the whole list again and leaves it to mergeRows to announce just the differences;
 * data answers from the rows without asking the controller. The unread count is not stored here
 * but read from the controller on each call.
 */
#include "app/models/message_list_model.h"

#include "core/repositories/backend_records.h"
#include "core/state/app_controller.h"

int MessageListModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is itself a row, and rows of a flat list have no children.
  return parent.isValid() ? 0 : int(_rows.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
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
  const AppController* c = controller();
  return c ? c->unreadMessages() : 0;
}

void MessageListModel::markAllRead() {
  if (AppController* c = controller()) c->markMessagesRead();
}

void MessageListModel::follow(AppController& controller) {
  watch(controller, &AppController::messagesChanged);
  // Reading messages changes no row, so the count alone is announced.
  watch(controller, &AppController::unreadMessagesChanged, [this] { emit unreadChanged(); });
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
  mergeRows(_rows, std::move(next), [](const Row& row) { return row.messageId; });
  // Without a controller unread() falls to 0 and no signal of the controller would tell, so the
  // rows' refresh does.
  emit unreadChanged();
}
