/*
 * Keeps the changes still to be undone in a list and mirrors that list to a JSON array file.
 * record(), forget() and adopt() edit the list, then _save() rewrites the whole file. load() is
 * static and fills no journal: its result goes through adopt() before forget() can find those
 * entries. Ids are not stored in the file, only kind and data in array order.
 */
#include "engine/undo_journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <algorithm>

#include "core/log/diagnostic_log.h"

namespace {

const QString kSource = QStringLiteral("Engine");

}  // namespace

UndoJournal::UndoJournal(QString path) : _path(std::move(path)) {}

quint64 UndoJournal::record(const QString& kind, const QJsonObject& data) {
  const quint64 id = _nextId++;
  _entries.append(Entry{id, kind, data});
  _save();
  return id;
}

void UndoJournal::forget(quint64 id) {
  const auto found =
      std::find_if(_entries.begin(), _entries.end(), [id](const Entry& e) { return e.id == id; });
  // An unknown id, or one already forgotten, changes nothing and writes nothing.
  if (found == _entries.end()) return;
  _entries.erase(found);
  _save();
}

void UndoJournal::adopt(const QList<Entry>& entries) {
  // Loaded ids count from 1, so they are replaced: after one record() took id 1, loaded entries 1
  // and 2 become 2 and 3. Take the ids for forget() from entries().
  for (const Entry& entry : entries) _entries.append(Entry{_nextId++, entry.kind, entry.data});
  _save();
}

QList<UndoJournal::Entry> UndoJournal::load(const QString& path) {
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return {};
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  file.close();
  QList<Entry> entries;
  // Text that does not parse gives an empty array() and skips the loop, so this flag alone reports
  // it; a valid empty array stays readable.
  bool readable = document.isArray();
  for (const QJsonValue value : document.array()) {
    const QJsonObject object = value.toObject();
    const QString kind = object.value(QStringLiteral("kind")).toString();
    if (kind.isEmpty() || !object.value(QStringLiteral("data")).isObject()) {
      readable = false;
      break;
    }
    entries.append(
        Entry{quint64(entries.size() + 1), kind, object.value(QStringLiteral("data")).toObject()});
  }
  if (!readable) {
    const QString aside = path + QStringLiteral(".unreadable");
    // QFile::rename does not overwrite, so an older file set aside has to go first.
    QFile::remove(aside);
    QFile::rename(path, aside);
    logDiagnostic(
        QStringLiteral("the undo journal %1 cannot be read; moved it to %2").arg(path, aside),
        kSource);
    return {};
  }
  return entries;
}

void UndoJournal::_save() {
  if (_path.isEmpty()) return;
  if (_entries.isEmpty()) {
    QFile::remove(_path);
    return;
  }
  QJsonArray array;
  for (const Entry& entry : std::as_const(_entries))
    array.append(
        QJsonObject{{QStringLiteral("kind"), entry.kind}, {QStringLiteral("data"), entry.data}});
  // The old file stays in place until commit() replaces it, so a step that fails earlier leaves
  // the previous journal on disk.
  QSaveFile file(_path);
  // Written before the change it records is made: a crash right after leaves it to be undone.
  if (!file.open(QIODevice::WriteOnly) ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      file.write(QJsonDocument(array).toJson(QJsonDocument::Compact)) < 0 || !file.commit()) {
    logDiagnostic(
        QStringLiteral("the undo journal %1 cannot be written: %2").arg(_path, file.errorString()),
        kSource);
  }
}
