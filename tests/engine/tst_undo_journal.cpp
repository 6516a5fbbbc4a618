// The undo journal: what a run records survives it (owner-only, replaced atomically), a later run
// finds it in the same order, and a file that cannot be read is set aside instead of undone.
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "engine/undo_journal.h"

class TstUndoJournal : public QObject {
  Q_OBJECT

 private slots:
  void survivesTheProcessInOrder() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("journal.json"));
    {
      UndoJournal journal(path);
      journal.record(QStringLiteral("link"), {{QStringLiteral("name"), QStringLiteral("vwm0")}});
      const quint64 undone =
          journal.record(QStringLiteral("route"), {{"destination", "0.0.0.0/0"}});
      journal.record(QStringLiteral("rule"), {{"priority", 22130}});
      journal.forget(undone);
      QCOMPARE(QFile(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
               QFileDevice::Permissions());
    }  // the run dies here with two changes in place
    const QList<UndoJournal::Entry> left = UndoJournal::load(path);
    QCOMPARE(left.size(), 2);
    QCOMPARE(left.at(0).kind, QStringLiteral("link"));
    QCOMPARE(left.at(0).data.value("name").toString(), QStringLiteral("vwm0"));
    QCOMPARE(left.at(1).kind, QStringLiteral("rule"));

    UndoJournal next(path);
    next.adopt(left);
    for (const UndoJournal::Entry& entry : next.entries()) next.forget(entry.id);
    QVERIFY(!QFile::exists(path));  // nothing left to undo: no file
    QVERIFY(UndoJournal::load(path).isEmpty());
  }

  void unreadableFileIsSetAside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not JSON") << QByteArray("{{{");
    QTest::newRow("an entry without a kind") << QByteArray(R"([{"data":{}}])");
    QTest::newRow("an entry without data") << QByteArray(R"([{"kind":"route"}])");
  }
  void unreadableFileIsSetAside() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("journal.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QVERIFY(UndoJournal::load(path).isEmpty());
    QVERIFY(!QFile::exists(path));
    QVERIFY(QFile::exists(path + QStringLiteral(".unreadable")));
  }
};

QTEST_GUILESS_MAIN(TstUndoJournal)
#include "tst_undo_journal.moc"
