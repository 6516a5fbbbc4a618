#pragma once

#include <QFile>
#include <QFileDevice>
#include <QString>

struct AppConfig;

// The client's own files hold user names, service addresses and the routes of the tunnel: only
// their owner may read them. Modes are set explicitly, whatever the umask, and looser modes left
// by older versions are tightened.
namespace private_files {

inline constexpr QFileDevice::Permissions kFileMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner;
inline constexpr QFileDevice::Permissions kDirectoryMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Makes the folder and its parents; the folder itself gets the owner-only mode. A shared folder
// (sticky, like /tmp) is used as it is. False when it cannot be made.
bool ensureDirectory(const QString& path);

// Gives an existing file the owner-only mode. False when the file is missing or keeps its mode.
bool restrictFile(const QString& path);

// Opens the file, created with the owner-only mode when it is new; an existing one is tightened.
bool open(QFile& file, QIODevice::OpenMode mode);

// Creates the empty file with the owner-only mode, or tightens it when it exists.
bool ensureFile(const QString& path);

}  // namespace private_files

// The configuration folder of a front end (the window or the CLI), at start: made owner-only,
// the diagnostic log and the node debug file go into it, and the simulated engine's trace file
// (when one is set) is created owner-only before the engine appends to it. False when the folder
// cannot be made; then no log file is written.
bool prepareConfigFolder(const AppConfig& config);
