#pragma once

#include "app/models/controller_list_model.h"
#include "core/repositories/backend_records.h"

// The access nodes of the signed-in service (the controller's `availableNodes`). Only the selected
// node object itself is marked: a node parsed again is another node, even with the same content.
// Addresses and keys stay in C++; a view picks a node by its row.
class NodeListModel : public ControllerListModel {
  Q_OBJECT
  QML_ELEMENT

 public:
  // A delegate reads a role through a required property of the role's name and type.
  enum Role {
    NameRole = Qt::UserRole + 1,  // name: string, the node's name
    ProtocolNameRole,             // protocolName: string, "ssl", "wireguard" or "auto"
    IsSelectedRole,               // isSelected: bool, the controller's selected node
  };
  Q_ENUM(Role)

  explicit NodeListModel(QObject* parent = nullptr) : ControllerListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Makes the node of this row the controller's choice; nothing for a row out of range.
  Q_INVOKABLE void select(int row);

 protected:
  void follow(AppController& controller) override;
  void refresh() override;

 private:
  struct Row {
    quint64 identity = 0;
    QString name;
    QString protocolName;
    bool isSelected = false;
    friend bool operator==(const Row&, const Row&) = default;
  };
  QList<Row> _rows;
  // The node objects of the rows, handed back to the controller as they came.
  QList<LiNode> _nodes;
};
