#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>

// The one diagnostic log call: a line to stderr (one logging category per source) and to the
// size-capped log file, when one is set. Messages often quote the service's answers: in both
// places line breaks and other control characters are escaped (see escapeControls), so that one
// call is always one line and nobody can forge entries. Observers get the message as it was.
void logDiagnostic(const QString& message, const QString& source);

namespace diagnostic_log {

inline constexpr qint64 kDefaultFileCap = qint64{1024} * 1024;
inline const QString kMask = QStringLiteral("******");
inline const QString kFileName = QStringLiteral("varrowmede.log");

// The text with \n, \r and \t written as those two characters, the other C0 controls, DEL and
// the C1 controls as \xNN and the Unicode line and paragraph separators as \u{NNNN}.
QString escapeControls(const QString& text);

// Starts writing to `path` as well; the file rolls over to "<path>.1" past `capBytes`. Both are
// readable by their owner only.
void setLogFile(const QString& path, qint64 capBytes = kDefaultFileCap);
QString logFilePath();

using Observer = std::function<void(const QString& source, const QString& message)>;
int addObserver(Observer observer);
void removeObserver(int id);

// True for member names that carry a secret: password, token, session, cookie, private key.
bool isSensitiveName(const QString& name);
// A copy of the value in which every sensitive member, at any depth, holds the mask.
QJsonValue redact(const QJsonValue& value);
// Compact JSON text of the object, redacted.
QString redactedText(const QJsonObject& object);

}  // namespace diagnostic_log
