#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QPointer>

class AppController;

// The rows of one of the controller's list properties, for a QML view. A screen sets
// `controller`; the rows then follow that property's own change signal, and go empty when the
// controller goes away. Equal-length updates change rows in place, so the view keeps its
// delegates; any other change resets the list.
class ControllerListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(AppController* controller READ controller WRITE setController NOTIFY controllerChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  explicit ControllerListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  AppController* controller() const { return _controller; }
  void setController(AppController* controller);
  int count() const { return rowCount(); }

 signals:
  void controllerChanged();
  void countChanged();

 protected:
  // Connects the signals the rows follow (through watch).
  virtual void follow(AppController& controller) = 0;
  // Reads the rows again whenever the controller raises `signal`.
  template <typename Signal>
  void watch(AppController& controller, Signal signal) {
    _connections.append(connect(&controller, signal, this, [this] { refresh(); }));
  }
  // Reads the rows again from the controller (nothing when it is gone).
  virtual void refresh() = 0;

  // Replaces `rows` with `next`, telling the view what changed.
  template <typename Row>
  void replaceRows(QList<Row>& rows, QList<Row> next) {
    if (rows.size() != next.size()) {
      beginResetModel();
      rows = std::move(next);
      endResetModel();
      emit countChanged();
      return;
    }
    for (qsizetype row = 0; row < rows.size(); ++row) {
      if (rows[row] == next[row]) continue;
      rows[row] = std::move(next[row]);
      const QModelIndex changed = index(int(row));
      emit dataChanged(changed, changed);
    }
  }

 private:
  QPointer<AppController> _controller;
  QList<QMetaObject::Connection> _connections;
};
