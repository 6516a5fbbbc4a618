#pragma once

#include <QMetaType>
#include <QString>

// One custom split-routing rule: a destination that bypasses the tunnel.
class SplitRoute {
  Q_GADGET
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(QString target MEMBER target CONSTANT)
  Q_PROPERTY(QString mode MEMBER mode CONSTANT)
  Q_PROPERTY(bool enabled MEMBER enabled CONSTANT)

 public:
  QString name;
  QString target;
  QString mode = QStringLiteral("bypass");
  bool enabled = true;
  // One IPv4 address "x.x.x.x" or one C-segment "x.x.x.*", each part 0 to 255.
  static bool isValidTarget(const QString& text);
  friend bool operator==(const SplitRoute&, const SplitRoute&) = default;
};

Q_DECLARE_METATYPE(SplitRoute)
