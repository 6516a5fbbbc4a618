/*
 * Checks how text is made fit for a terminal and for JSON output. external() must drop escape
 * sequences and control characters, flatten line breaks and limit the length; terminalSafe() must
 * keep line breaks; jsonLine() must carry control characters without writing one raw. The _data
 * slots supply the rows for the slots they are named after.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "cli/cli_text.h"

class TstCliText : public QObject {
  Q_OBJECT

 private slots:
  void external_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    const qsizetype max = cli_text::kMaxLength;
    QTest::newRow("clear screen") << QStringLiteral("\x1b[2J\x1b[Hhello") << "hello";
    QTest::newRow("colour and reset")
        << QStringLiteral("\x1b[1;31mred\x1b[0m text") << QStringLiteral("red text");
    QTest::newRow("bell") << QStringLiteral("ding\adong") << "dingdong";
    // U+009B opens a sequence on its own, as ESC [ does, so the "31m" and "0m" after it must go
    // too.
    QTest::newRow("C1 CSI") << QStringLiteral("a\u009b31mred\u009b0m") << "ared";
    // The literal is split because \x7f would otherwise take the following c as a further hex
    // digit.
    QTest::newRow("C1 NEL and DEL") << QStringLiteral(
                                           "a\u0085b\x7f"
                                           "c")
                                    << "abc";
    QTest::newRow("window title") << QStringLiteral(
                                         "\x1b]0;owned\a"
                                         "after")
                                  << "after";
    QTest::newRow("title ended by ST") << QStringLiteral("\x1b]2;x\x1b\\after") << "after";
    QTest::newRow("lone ESC at end") << QStringLiteral("end\x1b") << "end";
    // CR, LF and tab become one space each, hence the two spaces after "ok".
    QTest::newRow("forged line") << QStringLiteral("ok\r\nError: forged\tx")
                                 << QStringLiteral("ok  Error: forged x");
    QTest::newRow("CJK kept") << QStringLiteral("维护通知：今晚 22:00 升级，请保存工作。")
                              << QStringLiteral("维护通知：今晚 22:00 升级，请保存工作。");
    QTest::newRow("8 MiB cut") << QString(8 * 1024 * 1024, QLatin1Char('x'))
                               << QString(max, QLatin1Char('x')) + cli_text::kEllipsis;
    QTest::newRow("exactly the limit")
        << QString(max, QLatin1Char('y')) << QString(max, QLatin1Char('y'));
    // Sequences are removed before the length is measured, so this text just meets the limit and
    // gets no ellipsis.
    QTest::newRow("escapes do not count")
        << QString(max, QLatin1Char('z')) + QStringLiteral("\x1b[2J")
        << QString(max, QLatin1Char('z'));
    // The emoji takes two UTF-16 units and would straddle the limit, so the cut falls one unit
    // early, at max - 1.
    QTest::newRow("cut keeps surrogate pairs whole")
        << QString(max - 1, QLatin1Char('x')) + QStringLiteral("😀rest")
        << QString(max - 1, QLatin1Char('x')) + cli_text::kEllipsis;
  }
  void external() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(cli_text::external(text), shown);
  }

  void composedTextKeepsItsLines() {
    QCOMPARE(cli_text::terminalSafe(QStringLiteral("line 1\n\x1b[2Jline 2\a\n")),
             QStringLiteral("line 1\nline 2\n"));
  }

  void jsonHoldsNoRawControl_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("ESC") << QStringLiteral("\x1b[2Jx");
    QTest::newRow("bell and line break") << QStringLiteral("a\a\r\nb");
    QTest::newRow("DEL") << QStringLiteral(
        "a\x7f"
        "b");
    QTest::newRow("C1 CSI and NEL") << QStringLiteral("a\u009b31m\u0085b\u009f");
    QTest::newRow("CJK next to C1") << QStringLiteral("维护\u0080通知");
  }
  void jsonHoldsNoRawControl() {
    QFETCH(QString, text);
    const QByteArray line = cli_text::jsonLine(QJsonObject{{QStringLiteral("m"), text}});
    for (qsizetype i = 0; i < line.size(); ++i) {
      const auto byte = static_cast<unsigned char>(line[i]);
      QVERIFY2(byte >= 0x20 && byte != 0x7F, line.toHex(' ').constData());
      // U+0080 to U+009F are C2 80 to C2 9F in UTF-8. The same byte values also occur inside CJK
      // characters, such as the 8A in 护 (E6 8A A4), so they are judged only after C2.
      if (byte == 0xC2 && i + 1 < line.size()) {
        const auto next = static_cast<unsigned char>(line[i + 1]);
        QVERIFY2(next > 0x9F, line.toHex(' ').constData());
      }
    }
    // A reader gets the text back as it was.
    QJsonParseError error{};
    const QJsonDocument parsed = QJsonDocument::fromJson(line, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(parsed.object().value(QStringLiteral("m")).toString(), text);
  }
};

QTEST_GUILESS_MAIN(TstCliText)
#include "tst_cli_text.moc"
