#pragma once

#include "app/models/controller_list_model.h"

// The custom split-routing rules (the controller's `splitRoutes`), in the order they were added.
class SplitRouteListModel : public ControllerListModel {
  Q_OBJECT
  QML_ELEMENT

 public:
  // A delegate reads a role through a required property of the role's name and type.
  enum Role {
    NameRole = Qt::UserRole + 1,  // name: string, the user's label; may be empty
    TargetRole,                   // target: string, "x.x.x.x" or "x.x.x.*"
    ModeRole,                     // mode: string, "bypass"
    EnabledRole,                  // enabled: bool
  };
  Q_ENUM(Role)

  explicit SplitRouteListModel(QObject* parent = nullptr) : ControllerListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 protected:
  void follow(AppController& controller) override;
  void refresh() override;

 private:
  struct Row {
    QString name;
    QString target;
    QString mode;
    bool enabled = true;
    friend bool operator==(const Row&, const Row&) = default;
  };
  QList<Row> _rows;
};
