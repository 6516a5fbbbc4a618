#pragma once

#include <QMetaType>
#include <QString>

// What the about sheet shows: the service's own details where it gives them, else the product's.
struct AboutValues {
  Q_GADGET
  Q_PROPERTY(QString description MEMBER description CONSTANT)
  Q_PROPERTY(QString team MEMBER team CONSTANT)
  Q_PROPERTY(QString email MEMBER email CONSTANT)
  Q_PROPERTY(QString website MEMBER website CONSTANT)

 public:
  QString description;
  QString team;
  QString email;
  QString website;
  friend bool operator==(const AboutValues&, const AboutValues&) = default;
};
