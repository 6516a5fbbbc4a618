#include <QtTest>

#include "app/deep_link.h"

class TstDeepLink : public QObject {
  Q_OBJECT

 private slots:
  void parse_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("liUrl");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::newRow("full") << "tessavpn://import?li_url=vpn.example.com&username=alice&password=pw"
                          << true << "vpn.example.com"
                          << "alice"
                          << "pw";
    QTest::newRow("capitals") << "TessaVPN://IMPORT?li_url=a" << true << "a"
                              << ""
                              << "";
    QTest::newRow("escapes and plus")
        << "tessavpn://import?li_url=https%3A%2F%2Fa.example%2F&username=a+b&password=p%2Bq%26r"
        << true << "https://a.example/"
        << "a b"
        << "p+q&r";
    QTest::newRow("last value wins")
        << "tessavpn://import?li_url=a&li_url=b&username=x&username=y" << true << "b"
        << "y"
        << "";
    QTest::newRow("utf-8") << "tessavpn://import?li_url=a&username=%E5%BC%A0%E4%B8%89" << true
                           << "a"
                           << "张三"
                           << "";
    QTest::newRow("other host") << "tessavpn://add?li_url=a" << false << ""
                                << ""
                                << "";
    QTest::newRow("other scheme") << "https://import?li_url=a" << false << ""
                                  << ""
                                  << "";
    QTest::newRow("no li_url") << "tessavpn://import?username=a" << false << ""
                               << ""
                               << "";
    QTest::newRow("empty li_url") << "tessavpn://import?li_url=&username=a" << false << ""
                                  << ""
                                  << "";
    QTest::newRow("not a link") << "just text" << false << ""
                                << ""
                                << "";
  }
  void parse() {
    QFETCH(QString, link);
    QFETCH(bool, accepted);
    QFETCH(QString, liUrl);
    QFETCH(QString, username);
    QFETCH(QString, password);
    const std::optional<ImportLink> parsed = parseImportLink(link);
    QCOMPARE(parsed.has_value(), accepted);
    if (!parsed) return;
    QCOMPARE(parsed->liUrl, liUrl);
    QCOMPARE(parsed->username, username);
    QCOMPARE(parsed->password, password);
  }
};

QTEST_GUILESS_MAIN(TstDeepLink)
#include "tst_deep_link.moc"
