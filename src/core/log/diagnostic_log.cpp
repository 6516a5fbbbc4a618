/*
 * Sends each diagnostic message to a logging category, to an optional size-capped file and to
 * registered observers. One process-wide state, guarded by one mutex, holds the categories, the
 * observers and the open file. A call escapes and writes its line under the lock, then releases it
 * and passes the raw message to the observers. Separate helpers mask secret members of JSON
 * values; logDiagnostic does not apply them, so a caller must redact before it logs.
 */
#include "core/log/diagnostic_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMap>
#include <QMutex>
#include <algorithm>
#include <memory>

#include "core/log/roll_over.h"
#include "core/storage/private_files.h"

namespace {

struct LogState {
  QMutex mutex;
  QHash<QString, std::shared_ptr<QLoggingCategory>> categories;
  QHash<QString, QByteArray> categoryNames;  // QLoggingCategory keeps the pointer
  QMap<int, diagnostic_log::Observer> observers;
  // Ids only grow and are not reused, and the map sorts by id, so observers are called in the
  // order they were added.
  int nextObserver = 1;
  QString filePath;
  qint64 fileCap = diagnostic_log::kDefaultFileCap;
  std::unique_ptr<QFile> file;
};

LogState& state() {
  static LogState s;
  return s;
}

// Needs the mutex held, since it may add to both hashes. A category is made on the first message
// of its source and kept for the life of the process.
QLoggingCategory& categoryFor(LogState& s, const QString& source) {
  auto it = s.categories.find(source);
  if (it != s.categories.end()) return **it;
  QByteArray& name = s.categoryNames[source];
  // The name is stored in the hash before its pointer is taken. The entry must not be changed or
  // removed later, or the category would point at freed text.
  name = "varrowmede." + source.toUtf8();
  auto category = std::make_shared<QLoggingCategory>(name.constData(), QtInfoMsg);
  s.categories.insert(source, category);
  return *category;
}

void rollOverIfNeeded(LogState& s, qint64 incoming) {
  // The size counts UTF-8 bytes and the line is not split: with a cap of 1000, a file of 950 bytes
  // takes a line of 50 but rolls over before one of 51.
  if (!s.file || !log_files::isFull(s.file->size(), incoming, s.fileCap)) return;
  // Closed before the move because Windows does not rename a file that is open.
  s.file->close();
  log_files::rollOver(s.filePath);
  private_files::open(*s.file, QIODevice::WriteOnly | QIODevice::Append);
}

void writeToFile(LogState& s, const QByteArray& line) {
  if (!s.file || !s.file->isOpen()) return;
  rollOverIfNeeded(s, line.size());
  s.file->write(line);
  // Flushed after each line, so that the last messages are in the file even if the process ends
  // abruptly.
  s.file->flush();
}

}  // namespace

void logDiagnostic(const QString& message, const QString& source) {
  LogState& s = state();
  QList<diagnostic_log::Observer> observers;
  {
    QMutexLocker lock(&s.mutex);
    const QString line = diagnostic_log::escapeControls(message);
    qCInfo(categoryFor(s, source)).noquote() << line;
    const QString stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    writeToFile(s, QStringLiteral("[%1] [%2] %3\n")
                       .arg(stamp, diagnostic_log::escapeControls(source), line)
                       .toUtf8());
    // Copied under the lock and called after it is released: the mutex is not recursive, so an
    // observer that logs or removes itself would otherwise deadlock. An observer removed in
    // between may still get this message.
    observers = s.observers.values();
  }
  for (const auto& observer : observers) observer(source, message);
}

namespace diagnostic_log {

QString escapeControls(const QString& text) {
  const auto needsEscape = [](char16_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
  };
  // Most texts need no escape and are returned as they are, sharing their data instead of being
  // rebuilt.
  if (std::none_of(text.cbegin(), text.cend(),
                   [&needsEscape](QChar c) { return needsEscape(c.unicode()); }))
    return text;
  QString out;
  out.reserve(text.size() + 16);
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (!needsEscape(u)) {
      out += c;
    } else if (u == u'\n') {
      out += QStringLiteral("\\n");
    } else if (u == u'\r') {
      out += QStringLiteral("\\r");
    } else if (u == u'\t') {
      out += QStringLiteral("\\t");
    } else if (u < 0x100) {
      // Two hex digits, padded with zero: U+0007 becomes \x07 and U+009F becomes \x9f.
      out += QStringLiteral("\\x%1").arg(static_cast<uint>(u), 2, 16, QLatin1Char('0'));
    } else {
      out += QStringLiteral("\\u{%1}").arg(static_cast<uint>(u), 4, 16, QLatin1Char('0'));
    }
  }
  return out;
}

void setLogFile(const QString& path, qint64 capBytes) {
  LogState& s = state();
  QMutexLocker lock(&s.mutex);
  // Closes the earlier file first; an empty path then leaves file logging off.
  s.file.reset();
  s.filePath = path;
  s.fileCap = capBytes;
  if (path.isEmpty()) return;
  QDir().mkpath(QFileInfo(path).absolutePath());
  // The rolled-over part of an older version's log may still be readable by others.
  if (QFileInfo::exists(path + QStringLiteral(".1")))
    private_files::restrictFile(path + QStringLiteral(".1"));
  auto file = std::make_unique<QFile>(path);
  // Only a file that opened is kept. Otherwise the pointer stays null and writeToFile does
  // nothing, while categories and observers still get their messages.
  if (private_files::open(*file, QIODevice::WriteOnly | QIODevice::Append))
    s.file = std::move(file);
}

QString logFilePath() {
  LogState& s = state();
  QMutexLocker lock(&s.mutex);
  return s.filePath;
}

int addObserver(Observer observer) {
  LogState& s = state();
  QMutexLocker lock(&s.mutex);
  const int id = s.nextObserver++;
  s.observers[id] = std::move(observer);
  return id;
}

void removeObserver(int id) {
  LogState& s = state();
  QMutexLocker lock(&s.mutex);
  s.observers.remove(id);
}

bool isSensitiveName(const QString& name) {
  // Case and separators are dropped before the search, so "Private-Key" and "private_key" both
  // match "privatekey". A word may stand anywhere in the name: "accessToken" matches "token".
  QString folded = name.toLower();
  folded.remove(QLatin1Char('_')).remove(QLatin1Char('-')).remove(QLatin1Char(' '));
  static const char* const kWords[] = {"password", "passwd", "pwd",       "token",
                                       "session",  "cookie", "privatekey"};
  for (const char* word : kWords) {
    if (folded.contains(QLatin1String(word))) return true;
  }
  return false;
}

QJsonValue redact(const QJsonValue& value) {
  if (value.isObject()) {
    QJsonObject out;
    const QJsonObject in = value.toObject();
    for (auto it = in.begin(); it != in.end(); ++it) {
      // A sensitive name masks its whole value, even an object or array, without looking inside.
      // Null stays null, so the log still shows that no value was set.
      out.insert(it.key(), isSensitiveName(it.key()) && !it.value().isNull() ? QJsonValue(kMask)
                                                                             : redact(it.value()));
    }
    return out;
  }
  if (value.isArray()) {
    QJsonArray out;
    const QJsonArray in = value.toArray();
    // Items have no names of their own, so a plain string in an array passes unchanged unless the
    // array's own name is sensitive.
    for (const QJsonValue item : in) out.append(redact(item));
    return out;
  }
  return value;
}

QString redactedText(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(redact(object).toObject()).toJson(QJsonDocument::Compact));
}

}  // namespace diagnostic_log
