#pragma once

#include "app/models/controller_list_model.h"

// The messages the backend pushed during this session (the controller's `messages`), newest first.
class MessageListModel : public ControllerListModel {
  Q_OBJECT
  QML_ELEMENT

 public:
  // A delegate reads a role through a required property of the role's name and type.
  enum Role {
    MessageIdRole = Qt::UserRole + 1,  // messageId: string, the backend's id
    TextRole,                          // text: string, the message; may be empty
    UrlRole,                           // url: string, the page it points to; may be empty
    CarryCredentialsRole,              // carryCredentials: bool, open that page signed in
  };
  Q_ENUM(Role)

  explicit MessageListModel(QObject* parent = nullptr) : ControllerListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 protected:
  void follow(AppController& controller) override;
  void refresh() override;

 private:
  struct Row {
    QString messageId;
    QString text;
    QString url;
    bool carryCredentials = false;
    friend bool operator==(const Row&, const Row&) = default;
  };
  QList<Row> _rows;
};
