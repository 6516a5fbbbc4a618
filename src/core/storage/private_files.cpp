#include "core/storage/private_files.h"

#include <QDir>
#include <QFileInfo>

#include "core/config/app_config.h"
#include "core/log/diagnostic_log.h"
#include "core/repositories/node_debug_file.h"

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Other users' folders and shared ones such as /tmp must keep their mode.
bool isSharedDirectory(const QString& path) {
#ifdef Q_OS_WIN
  Q_UNUSED(path);
  return false;
#else
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return false;
  return (info.st_mode & S_ISVTX) != 0 || info.st_uid != ::geteuid();
#endif
}

}  // namespace

namespace private_files {

bool ensureDirectory(const QString& path) {
  const QString absolute = QFileInfo(path).absoluteFilePath();
  const QFileInfo info(absolute);
  if (!info.exists()) {
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent)) return false;
    // Owner-only from the start; a concurrent creation is fine too.
    if (!QDir().mkdir(absolute, kDirectoryMode) && !QFileInfo(absolute).isDir()) return false;
  } else if (!info.isDir()) {
    return false;
  }
  if (isSharedDirectory(absolute)) return true;
  return QFile::setPermissions(absolute, kDirectoryMode);
}

bool restrictFile(const QString& path) {
  return QFileInfo::exists(path) && QFile::setPermissions(path, kFileMode);
}

bool open(QFile& file, QIODevice::OpenMode mode) {
  if (!file.open(mode, kFileMode)) return false;
  // Open already: an existing file had its own mode, and the umask may have taken bits away.
  file.setPermissions(kFileMode);
  return true;
}

bool ensureFile(const QString& path) {
  if (QFileInfo::exists(path)) return restrictFile(path);
  QFile file(path);
  return open(file, QIODevice::WriteOnly | QIODevice::Append);
}

}  // namespace private_files

bool prepareConfigFolder(const AppConfig& config) {
  if (!private_files::ensureDirectory(config.configDir)) return false;
  const QDir folder(config.configDir);
  diagnostic_log::setLogFile(folder.filePath(diagnostic_log::kFileName));
  node_debug_file::setDirectory(folder.absolutePath());
  if (!config.engineTrace.isEmpty()) private_files::ensureFile(config.engineTrace);
  return true;
}
