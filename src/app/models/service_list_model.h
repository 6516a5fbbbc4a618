#pragma once

#include "app/models/controller_list_model.h"

// The saved services, in the controller's order (its `services` property), each marked when it is
// the session's own service. No password: those stay in protected storage.
class ServiceListModel : public ControllerListModel {
  Q_OBJECT
  QML_ELEMENT

 public:
  // A delegate reads a role through a required property of the role's name and type.
  enum Role {
    ServiceIdRole = Qt::UserRole + 1,  // serviceId: string, the entry's id for the controller
    LiUrlRole,                         // liUrl: string, the service address
    UsernameRole,                      // username: string, the user name saved with it
    ServerNameRole,                    // serverName: string, the service's own name; may be empty
    TitleRole,                         // title: string, the service's name, else its address
    IsActiveRole,                      // isActive: bool, the entry the saved list marks active
    IsCurrentRole,                     // isCurrent: bool, same address and user as the session
  };
  Q_ENUM(Role)

  explicit ServiceListModel(QObject* parent = nullptr) : ControllerListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The id of the entry in this row; empty for a row out of range.
  Q_INVOKABLE QString serviceIdAt(int row) const;
  // The id of the entry marked active, else of the first one; empty when there is none.
  Q_INVOKABLE QString preferredServiceId() const;
  // The address of the entry with this id; empty when there is none.
  Q_INVOKABLE QString liUrlOf(const QString& serviceId) const;

 protected:
  void follow(AppController& controller) override;
  void refresh() override;

 private:
  struct Row {
    QString serviceId;
    QString liUrl;
    QString username;
    QString serverName;
    bool isActive = false;
    bool isCurrent = false;
    friend bool operator==(const Row&, const Row&) = default;
  };
  QList<Row> _rows;
};
