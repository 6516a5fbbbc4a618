/*
 * Drives the diagnostic log through its free functions and checks three promises: secret values
 * are masked, one call gives one line, and the file stays within its size limit. The log path is
 * state shared by the whole process, so a test that writes points the log into its own temporary
 * folder and hands it a null path again before reading the result. LogCapture listens beside the
 * file, which lets the tests compare what was said with what was written.
 */
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include "core/log/diagnostic_log.h"
#include "test_util.h"

class TstDiagnosticLog : public QObject {
  Q_OBJECT

 private slots:
  void sensitiveNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("sensitive");
    QTest::newRow("password") << "password" << true;
    QTest::newRow("access_token") << "access_token" << true;
    QTest::newRow("session_id") << "session_id" << true;
    QTest::newRow("Set-Cookie") << "Set-Cookie" << true;
    // The three private key rows cover a name without a separator, one in snake case and one in
    // camel case, while public_key shows that the word key alone must not count.
    QTest::newRow("privatekey") << "privatekey" << true;
    QTest::newRow("client_private_key") << "client_private_key" << true;
    QTest::newRow("clientPrivateKey") << "clientPrivateKey" << true;
    QTest::newRow("public_key") << "public_key" << false;
    QTest::newRow("username") << "username" << false;
    QTest::newRow("url") << "url" << false;
  }
  void sensitiveNames() {
    QFETCH(QString, name);
    QFETCH(bool, sensitive);
    QCOMPARE(diagnostic_log::isSensitiveName(name), sensitive);
  }

  void redactsAtAnyDepth() {
    // PK1 lies in an object inside a list inside an object and PK2 at the top, so masking has to
    // walk through both lists and objects.
    const QByteArray json =
        R"({"name":"n","userinfo":{"wireguard":[{"privatekey":"PK1","ipaddress":"10.0.0.2"}]},)"
        R"("client_private_key":"PK2","token":null,"public_key":"PUB"})";
    const QString text = diagnostic_log::redactedText(QJsonDocument::fromJson(json).object());
    QVERIFY(!text.contains("PK1"));
    QVERIFY(!text.contains("PK2"));
    QVERIFY(text.contains("10.0.0.2"));
    QVERIFY(text.contains("PUB"));
    QVERIFY(text.contains("\"token\":null"));  // an absent secret stays visibly absent
  }

  void oneCallIsOneLine_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("written");
    QTest::newRow("forged entry") << QStringLiteral("reply: ok\n2026-01-01 00:00:00 [X] forged")
                                  << QStringLiteral("reply: ok\\n2026-01-01 00:00:00 [X] forged");
    QTest::newRow("CR LF") << QStringLiteral("a\r\nb") << QStringLiteral("a\\r\\nb");
    QTest::newRow("tab and ESC") << QStringLiteral("a\tb\x1b[2Jc")
                                 << QStringLiteral("a\\tb\\x1b[2Jc");
    // The literal is split because a hex escape takes every hex digit after it: in one piece,
    // \x7fb would be read as a single character instead of DEL and b.
    QTest::newRow("DEL and C1 next line") << QStringLiteral(
                                                 "a\x7f"
                                                 "b\u0085c")
                                          << QStringLiteral("a\\x7fb\\x85c");
    QTest::newRow("line separator") << QStringLiteral("a\u2028b") << QStringLiteral("a\\u{2028}b");
    QTest::newRow("text kept") << QStringLiteral("节点 C:\\x 50%")
                               << QStringLiteral("节点 C:\\x 50%");
  }
  void oneCallIsOneLine() {
    QFETCH(QString, message);
    QFETCH(QString, written);
    QTemporaryDir dir;
    const QString path = dir.filePath("varrowmede.log");
    diagnostic_log::setLogFile(path);
    LogCapture capture;
    logDiagnostic(message, "Test");
    diagnostic_log::setLogFile(QString());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QCOMPARE(text.count(QLatin1Char('\n')), 1);
    QVERIFY(text.endsWith(QStringLiteral("] [Test] ") + written + QLatin1Char('\n')));
    // In-process observers still see what was said.
    QCOMPARE(capture.messages, QStringList{message});
  }

  void writesLinesAndRollsOver() {
    QTemporaryDir dir;
    const QString path = dir.filePath("logs/varrowmede.log");
    diagnostic_log::setLogFile(path, 2000);
    LogCapture capture;
    // Each message is 47 or 48 characters, so 60 of them come to 2870 bytes before any prefix and
    // must pass the 2000 limit at least once.
    for (int i = 0; i < 60; ++i)
      logDiagnostic(QString("line %1 ").arg(i) + QString(40, 'x'), "Test");
    diagnostic_log::setLogFile(QString());
    QCOMPARE(capture.lines.size(), 60);
    QCOMPARE(capture.lines.first(), QString("Test: line 0 ") + QString(40, 'x'));
    QFile current(path);
    QFile previous(path + ".1");
    QVERIFY(current.exists());
    QVERIFY(previous.exists());
    QVERIFY(current.size() <= 2000);
    QVERIFY(previous.size() <= 2000);
    QVERIFY(current.open(QIODevice::ReadOnly));
    const QByteArray text = current.readAll();
    QVERIFY(text.contains("[Test] line 59 "));
    // One older part is kept beside the current file, so a later roll-over has to replace it.
    QVERIFY(QDir(dir.filePath("logs")).entryList(QDir::Files).size() == 2);
  }

  // When the full log cannot be moved aside (here a folder is in the way), it starts again
  // instead of growing without end.
  void staysBoundedWhenTheOlderPartCannotBeReplaced() {
    QTemporaryDir dir;
    const QString path = dir.filePath("varrowmede.log");
    // The subfolder makes the blocking folder non-empty, so a plain delete or a rename over it
    // fails.
    QVERIFY(QDir().mkpath(path + ".1/blocked"));
    diagnostic_log::setLogFile(path, 2000);
    // These messages hold 9690 bytes without prefixes, over four times the limit, so the blocked
    // move is met more than once.
    for (int i = 0; i < 200; ++i)
      logDiagnostic(QString("line %1 ").arg(i) + QString(40, 'x'), "Test");
    diagnostic_log::setLogFile(QString());
    QFile current(path);
    QVERIFY(current.exists());
    QVERIFY2(current.size() <= 2000, qPrintable(QString::number(current.size())));
    QVERIFY(current.open(QIODevice::ReadOnly));
    QVERIFY(current.readAll().contains("[Test] line 199 "));
  }
};

QTEST_GUILESS_MAIN(TstDiagnosticLog)
#include "tst_diagnostic_log.moc"
