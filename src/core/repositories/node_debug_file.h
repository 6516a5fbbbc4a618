#pragma once

#include <QString>

// The node debug file: one line per parsed node, beside the executable. Kept to about
// kRollOverBytes: past that it moves to "<name>.1" (replacing the older one) and starts again.
namespace node_debug_file {

inline const QString kFileName = QStringLiteral("varrowmede_node_debug.log");
inline constexpr qint64 kRollOverBytes = 1024 * 1024;

// Where the file is written; empty means the running executable's directory.
void setDirectory(const QString& directory);
QString path();

// Appends the line; any failure to write is ignored.
void append(const QString& line);

}  // namespace node_debug_file
