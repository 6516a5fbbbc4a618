#include "core/repositories/node_debug_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace node_debug_file {

namespace {

QString& directoryOverride() {
  static QString directory;
  return directory;
}

}  // namespace

void setDirectory(const QString& directory) {
  directoryOverride() = directory;
}

QString path() {
  const QString directory =
      directoryOverride().isEmpty() ? QCoreApplication::applicationDirPath() : directoryOverride();
  return QDir(directory).filePath(kFileName);
}

void append(const QString& line) {
  const QString target = path();
  const QByteArray bytes = line.toUtf8();
  const QFileInfo info(target);
  if (info.exists() && info.size() + bytes.size() > kRollOverBytes) {
    const QString previous = target + QStringLiteral(".1");
    QFile::remove(previous);
    if (!QFile::rename(target, previous)) QFile::remove(target);
  }
  QFile file(target);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  file.write(bytes);
}

}  // namespace node_debug_file
