/*
 * Checks the exact wording that status_text gives for byte counts, ages and a whole tunnel report.
 * The two tables pair a raw number and a locale with the expected string, one test run per row.
 * The last two tests hand a TunnelStatistics and a time to lines() and compare the complete list,
 * so the order of the lines and the absence of one matter as much as their text.
 */
#include <QtTest>

#include "cli/status_text.h"

namespace {

const AppStrings& english() {
  return AppStrings::forLocale(AppLocale::en);
}

}  // namespace

class TstStatusText : public QObject {
  Q_OBJECT

 private slots:
  void sizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<AppLocale>("locale");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << qint64(0) << AppLocale::en << "0 bytes";
    QTest::newRow("below a KiB") << qint64(1023) << AppLocale::en << "1023 bytes";
    // 1024 is where the unit changes; from here the exact count follows in brackets, while 0 and
    // 1023 stand alone.
    QTest::newRow("one KiB") << qint64(1024) << AppLocale::en << "1.0 KiB (1024 bytes)";
    QTest::newRow("MiB") << qint64(1572864) << AppLocale::en << "1.5 MiB (1572864 bytes)";
    // 5 * 1024^3 is above 4294967295, so a count cut to 32 bits would come out as 1.0 GiB.
    QTest::newRow("GiB, past 32 bits")
        << qint64(5368709120) << AppLocale::en << "5.0 GiB (5368709120 bytes)";
    // 48000 / 1024 is 46.875, rounded to one decimal as 46.9.
    QTest::newRow("Chinese") << qint64(48000) << AppLocale::zh << "46.9 KiB（48000 字节）";
  }
  void sizes() {
    QFETCH(qint64, bytes);
    QFETCH(AppLocale, locale);
    QFETCH(QString, shown);
    QCOMPARE(status_text::size(bytes, AppStrings::forLocale(locale)), shown);
  }

  void ages_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<AppLocale>("locale");
    QTest::addColumn<QString>("shown");
    // A moment slightly in the future counts as zero, not as a negative age.
    QTest::newRow("clock ahead") << qint64(-3) << AppLocale::en << "0 s";
    QTest::newRow("seconds") << qint64(59) << AppLocale::en << "59 s";
    QTest::newRow("minutes") << qint64(125) << AppLocale::en << "2 min 5 s";
    // The two largest units are shown and the rest is cut, not rounded: the 59 s do not turn 4 min
    // into 5.
    QTest::newRow("hours") << qint64(3 * 3600 + 4 * 60 + 59) << AppLocale::en << "3 h 4 min";
    QTest::newRow("days") << qint64(2 * 86400 + 3 * 3600) << AppLocale::en << "2 d 3 h";
    QTest::newRow("Chinese") << qint64(125) << AppLocale::zh << "2 分 5 秒";
  }
  void ages() {
    QFETCH(qint64, seconds);
    QFETCH(AppLocale, locale);
    QFETCH(QString, shown);
    QCOMPARE(status_text::age(seconds, AppStrings::forLocale(locale)), shown);
  }

  // One line per item, times in local time with their age; texts from the engine made inert.
  void linesOfATunnel() {
    // A fixed local time keeps the expected clock times the same in whatever zone the test runs.
    const QDateTime now = QDateTime(QDate(2024, 5, 1), QTime(12, 0, 30));
    TunnelStatistics s;
    s.state = VpnStatus::connected;
    // The tail is a terminal's clear-screen sequence; the expected line has lost all of it, not
    // just the escape byte.
    s.interfaceName = "vwm0\x1b[2J";
    s.address = "10.77.0.10/32";
    s.addresses = {"10.77.0.10/32", "fd00::a/128"};
    s.endpoint = "192.0.2.1:51820";
    s.transport = "wireguard-go";
    s.rxBytes = 1572864;
    s.txBytes = 512;
    s.latestHandshake = now.addSecs(-12).toSecsSinceEpoch();
    s.lastReceived = now.addSecs(-1).toSecsSinceEpoch();
    // This field is in milliseconds, the two before it in seconds; 135 s before 12:00:30 is
    // 11:58:15.
    s.connectedSince = now.addSecs(-135).toMSecsSinceEpoch();
    QCOMPARE(status_text::lines(s, english(), now),
             (QStringList{"State: Connected", "Interface: vwm0",
                          "Address: 10.77.0.10/32, fd00::a/128", "Endpoint: 192.0.2.1:51820",
                          "Transport: wireguard-go", "Received: 1.5 MiB (1572864 bytes)",
                          "Sent: 512 bytes", "Latest handshake: 2024-05-01 12:00:18 (12 s ago)",
                          "Last received: 2024-05-01 12:00:29 (1 s ago)",
                          "Connected since: 2024-05-01 11:58:15 (2 min 15 s ago)"}));
  }

  void linesWithoutATunnel() {
    TunnelStatistics s;
    s.state = VpnStatus::error;
    s.rxBytes = 0;  // an engine may still count, but there is nothing to describe
    QCOMPARE(status_text::lines(s, english(), QDateTime::currentDateTime()),
             QStringList{"State: Error"});
    QCOMPARE(status_text::lines(TunnelStatistics{}, AppStrings::forLocale(AppLocale::zh),
                                QDateTime::currentDateTime()),
             QStringList{"状态: 未连接"});
  }
};

QTEST_GUILESS_MAIN(TstStatusText)
#include "tst_status_text.moc"
