#pragma once

#include "app/models/controller_list_model.h"

// The messages the backend pushed during this session (the controller's `messages`), newest first.
// A new message is inserted as a row of its own (no reset), so a view keeps what it shows. Whether
// they were read is the controller's: the screens, and this model with them, are made again on a
// change of language.
class MessageListModel : public ControllerListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int unread READ unread NOTIFY unreadChanged)

 public:
  // A delegate reads a role through a required property of the role's name and type.
  enum Role {
    MessageIdRole = Qt::UserRole + 1,  // messageId: string, the backend's id
    TextRole,                          // text: string, the message; may be empty
    UrlRole,                           // url: string, the page it points to; may be empty
    CarryCredentialsRole,              // carryCredentials: bool, open that page signed in
    ReceivedAtRole,                    // receivedAt: string, "yyyy-MM-dd HH:mm" local time
  };
  Q_ENUM(Role)

  explicit MessageListModel(QObject* parent = nullptr) : ControllerListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // The messages that came after the user last saw the list.
  int unread() const;
  // The user has seen every message listed now.
  Q_INVOKABLE void markAllRead();

 signals:
  void unreadChanged();

 protected:
  void follow(AppController& controller) override;
  void refresh() override;

 private:
  struct Row {
    QString messageId;
    QString text;
    QString url;
    bool carryCredentials = false;
    QString receivedAt;
    friend bool operator==(const Row&, const Row&) = default;
  };
  QList<Row> _rows;
};
