#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// What the engine changed on the machine, one entry per change, written down before the change
// is made: tear-down undoes the entries newest first, and a start after a crash or a reboot undoes
// what a dead run left. With a file the journal survives the process (kept owner-only, replaced
// atomically at every change); without one it lives in memory only.
class UndoJournal {
 public:
  struct Entry {
    quint64 id = 0;
    QString kind;  // what undoes it: "route", "rule", "link", "resolv-conf", ...
    QJsonObject data;
  };

  // path empty: in memory only.
  explicit UndoJournal(QString path = QString());

  // Records a change about to be made; its id, for forget().
  quint64 record(const QString& kind, const QJsonObject& data);
  // The change is undone (or was never made).
  void forget(quint64 id);
  // Oldest first.
  const QList<Entry>& entries() const { return _entries; }
  bool isEmpty() const { return _entries.isEmpty(); }
  const QString& path() const { return _path; }

  // What a journal file holds, oldest first; empty when there is none. A file that cannot be
  // read is moved aside (".unreadable") and counts as empty, so that it is never undone twice.
  static QList<Entry> load(const QString& path);
  // Takes over what a file holds (after load(), undo what is left through forget()).
  void adopt(const QList<Entry>& entries);

 private:
  void _save();

  QString _path;
  QList<Entry> _entries;
  quint64 _nextId = 1;
};
