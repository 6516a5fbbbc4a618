#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QStringList>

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
  // Runs `slot` whenever the controller raises `signal`.
  template <typename Signal, typename Slot>
  void watch(AppController& controller, Signal signal, Slot slot) {
    _connections.append(connect(&controller, signal, this, std::move(slot)));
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

  // Brings `rows` to `next` row by row, a row being known by `keyOf`: the rows that went are
  // removed, the new ones inserted where they stand and the changed ones updated in place, so a
  // view keeps the delegates (and the place) of what it shows. Only kept rows that changed their
  // order reset the list.
  template <typename Row, typename KeyOf>
  void mergeRows(QList<Row>& rows, QList<Row> next, KeyOf keyOf) {
    const qsizetype countBefore = rows.size();
    QStringList keys = uniqueKeys(rows, keyOf);
    const QStringList nextKeys = uniqueKeys(next, keyOf);
    QHash<QString, qsizetype> nextIndex;
    for (qsizetype i = 0; i < nextKeys.size(); ++i) nextIndex.insert(nextKeys[i], i);

    for (qsizetype i = rows.size() - 1; i >= 0;) {
      if (nextIndex.contains(keys[i])) {
        --i;
        continue;
      }
      const qsizetype last = i;
      while (i >= 0 && !nextIndex.contains(keys[i])) --i;
      beginRemoveRows(QModelIndex(), int(i + 1), int(last));
      rows.remove(i + 1, last - i);
      keys.remove(i + 1, last - i);
      endRemoveRows();
    }
    for (qsizetype i = 1; i < keys.size(); ++i) {
      if (nextIndex.value(keys[i]) > nextIndex.value(keys[i - 1])) continue;
      beginResetModel();
      rows = std::move(next);
      endResetModel();
      if (rows.size() != countBefore) emit countChanged();
      return;
    }

    qsizetype at = 0;
    for (qsizetype j = 0; j < next.size();) {
      if (at < keys.size() && keys[at] == nextKeys[j]) {
        if (!(rows[at] == next[j])) {
          rows[at] = std::move(next[j]);
          const QModelIndex changed = index(int(at));
          emit dataChanged(changed, changed);
        }
        ++at;
        ++j;
        continue;
      }
      const qsizetype first = j;
      while (j < next.size() && (at >= keys.size() || keys[at] != nextKeys[j])) ++j;
      beginInsertRows(QModelIndex(), int(at), int(at + j - first - 1));
      for (qsizetype k = first; k < j; ++k) {
        rows.insert(at + k - first, std::move(next[k]));
        keys.insert(at + k - first, nextKeys[k]);
      }
      endInsertRows();
      at += j - first;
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
