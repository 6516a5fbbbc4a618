#pragma once

#include <QString>

// The node debug file: one line per parsed node, in the configuration folder (beside the
// executable it is often not writable), readable by its owner only. Kept to about kRollOverBytes:
// past that it moves to "<name>.1" (replacing the older one) and starts again.
namespace node_debug_file {

inline const QString kFileName = QStringLiteral("varrowmede_node_debug.log");
inline constexpr qint64 kRollOverBytes = qint64{1024} * 1024;

// Where the file is written: the front ends name the configuration folder at start (see
// prepareConfigFolder). Until then, and for an empty folder, nothing is written and path() is
// empty.
void setDirectory(const QString& path);
QString path();

// Appends the line; any failure to write is ignored.
void append(const QString& line);

}  // namespace node_debug_file
