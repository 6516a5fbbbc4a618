#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// A JSON object that keeps its members in insertion order when written (QJsonObject sorts them).
class OrderedJsonObject {
 public:
  OrderedJsonObject() = default;
  OrderedJsonObject(std::initializer_list<QPair<QString, QJsonValue>> members);

  // A member set again keeps its first position and takes the new value.
  void insert(const QString& key, const QJsonValue& value);
  QJsonValue value(const QString& key) const;
  QStringList keys() const;
  bool isEmpty() const { return _members.isEmpty(); }

  QJsonObject toObject() const;
  QByteArray toJson() const;  // compact UTF-8 text, members in order

 private:
  QList<QPair<QString, QJsonValue>> _members;
};

// Compact JSON text of a single value.
QByteArray jsonValueText(const QJsonValue& value);
