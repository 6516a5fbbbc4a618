/*
 * Appends lines to a debug file in a folder held as one process-wide setting behind a mutex,
 * moving a full file aside before the next line is written.
 */
#include "core/repositories/node_debug_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include "core/log/roll_over.h"
#include "core/storage/private_files.h"

namespace node_debug_file {

namespace {

struct Directory {
  QMutex mutex;
  QString path;
};

// A function-local static is built on first use, so it is ready whatever the order in which other
// static objects start.
Directory& directory() {
  static Directory d;
  return d;
}

}  // namespace

void setDirectory(const QString& path) {
  QMutexLocker lock(&directory().mutex);
  directory().path = path;
}

QString path() {
  QMutexLocker lock(&directory().mutex);
  return directory().path.isEmpty() ? QString() : QDir(directory().path).filePath(kFileName);
}

void append(const QString& line) {
  const QString target = path();
  if (target.isEmpty()) return;
  const QByteArray bytes = line.toUtf8();
  const QFileInfo info(target);
  if (info.exists() && log_files::isFull(info.size(), bytes.size(), kRollOverBytes)) {
    log_files::rollOver(target);
  }
  QFile file(target);
  if (!private_files::open(file, QIODevice::WriteOnly | QIODevice::Append)) return;
  file.write(bytes);
}

}  // namespace node_debug_file
