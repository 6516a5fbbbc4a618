#pragma once

#include <QFile>
#include <QString>

namespace log_files {

// Whether adding `incoming` bytes to a log of `size` bytes would take it past `cap`.
inline bool isFull(qint64 size, qint64 incoming, qint64 cap) {
  return size + incoming > cap;
}

// Moves a full log aside as "<path>.1", replacing the older part. A log that cannot be moved is
// removed, so that the two parts never hold much more than twice the cap.
inline void rollOver(const QString& path) {
  const QString previous = path + QStringLiteral(".1");
  QFile::remove(previous);
  if (!QFile::rename(path, previous)) QFile::remove(path);
}

}  // namespace log_files
