#pragma once

#include <QString>
#include <QUuid>

// A random version-4 UUID in its 36-character lower-case text form.
inline QString newUuidV4() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}
