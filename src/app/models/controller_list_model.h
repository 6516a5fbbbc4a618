#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>

class AppController;

// The rows of one of the controller's list properties, for a QML view. A screen sets
// `controller`; the rows then follow that property's own change signal, and go empty when the
// controller goes away. Rows are inserted, removed, moved and changed by identity, never reset.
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
  // Runs `slot` whenever the controller raises `signal`.
  template <typename Signal, typename Slot>
  void watch(AppController& controller, Signal signal, Slot slot) {
    _connections.append(connect(&controller, signal, this, std::move(slot)));
  }
  // Reads the rows again from the controller (nothing when it is gone).
  virtual void refresh() = 0;

  // Brings `rows` to `next` row by row, a row being known by `keyOf`: the rows that went are
  // removed, the new ones inserted where they stand, the kept ones moved into their new places and
  // updated in place when they changed, so a view keeps the delegates (and the place) of what it
  // shows. The list is never reset.
  template <typename Row, typename KeyOf>
  void mergeRows(QList<Row>& rows, QList<Row> next, KeyOf keyOf) {
    const qsizetype countBefore = rows.size();
    QStringList keys = uniqueKeys(rows, keyOf);
    const QStringList nextKeys = uniqueKeys(next, keyOf);
    const QSet<QString> wanted(nextKeys.cbegin(), nextKeys.cend());

    for (qsizetype i = rows.size() - 1; i >= 0;) {
      if (wanted.contains(keys[i])) {
        --i;
        continue;
      }
      const qsizetype last = i;
      while (i >= 0 && !wanted.contains(keys[i])) --i;
      beginRemoveRows(QModelIndex(), int(i + 1), int(last));
      rows.remove(i + 1, last - i);
      keys.remove(i + 1, last - i);
      endRemoveRows();
    }

    // The rows before `at` are in their places; a kept row is only ever found after them.
    for (qsizetype at = 0; at < next.size(); ++at) {
      const qsizetype from = keys.indexOf(nextKeys[at], at);
      if (from < 0) {
        qsizetype end = at + 1;
        while (end < next.size() && keys.indexOf(nextKeys[end], at) < 0) ++end;
        beginInsertRows(QModelIndex(), int(at), int(end - 1));
        for (qsizetype k = at; k < end; ++k) {
          rows.insert(k, std::move(next[k]));
          keys.insert(k, nextKeys[k]);
        }
        endInsertRows();
        at = end - 1;
        continue;
      }
      if (from != at) {
        beginMoveRows(QModelIndex(), int(from), int(from), QModelIndex(), int(at));
        rows.move(from, at);
        keys.move(from, at);
        endMoveRows();
      }
      if (!(rows[at] == next[at])) {
        rows[at] = std::move(next[at]);
        const QModelIndex changed = index(int(at));
        emit dataChanged(changed, changed);
      }
    }
    if (rows.size() != countBefore) emit countChanged();
  }

 private:
  // The rows' keys, a repeated key told apart by how often it came before, counted from the end:
  // rows come in at the front, so the older ones keep their keys.
  template <typename Row, typename KeyOf>
  static QStringList uniqueKeys(const QList<Row>& rows, KeyOf keyOf) {
    QStringList keys(rows.size());
    QHash<QString, int> seen;
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
      const QString key = keyOf(rows[i]);
      keys[i] = key + QLatin1Char('\x1f') + QString::number(seen[key]++);
    }
    return keys;
  }

  QPointer<AppController> _controller;
  QList<QMetaObject::Connection> _connections;
};
