// The one host-name check the engine puts in front of URLs, resolv.conf lines and resolver
// queries: the names the engine is given pass, anything that could smuggle in more does not.
#include <QtTest>

#include "engine/host_name.h"

// Feeds validHostName one text at a time and compares its yes or no with the verdict stored beside
// it. Qt Test fills the table from hostNames_data, then runs hostNames once per row, pairing the
// two by name and the columns by the strings given to addColumn and QFETCH. Rows share no state,
// so one can be added or removed alone.
class TstHostName : public QObject {
  Q_OBJECT

 private slots:
  void hostNames_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    const QString label63(63, QLatin1Char('a'));
    // Three labels of 63, one of 61 and three dots: 253 characters.
    const QString name253 = QStringList{label63, label63, label63, QString(61, 'b')}.join('.');

    QTest::newRow("host name") << "vpn.example.com" << true;
    QTest::newRow("single label") << "localhost" << true;
    QTest::newRow("upper case") << "VPN.Example.COM" << true;
    QTest::newRow("underscore") << "my_host.corp.example" << true;
    QTest::newRow("punycode") << "xn--bcher-kva.example" << true;
    QTest::newRow("inner hyphen") << "gw-1.example" << true;
    QTest::newRow("IPv4 literal") << "192.0.2.1" << true;
    QTest::newRow("search domain") << "corp.example" << true;
    QTest::newRow("63-character label") << label63 + ".example" << true;
    QTest::newRow("253 characters") << name253 << true;
    QTest::newRow("fully qualified") << "example.com." << true;

    QTest::newRow("empty") << "" << false;
    // The extra letter makes the last label 62 characters, still within 63, so only the total
    // length can refuse this name.
    QTest::newRow("254 characters") << name253 + "b" << false;
    QTest::newRow("64-character label") << label63 + "a.example" << false;
    QTest::newRow("leading dot") << ".example.com" << false;
    // One trailing dot passes above; a second one leaves an empty label before the end.
    QTest::newRow("two trailing dots") << "example.com.." << false;
    QTest::newRow("lone dot") << "." << false;
    QTest::newRow("double dot") << "a..example" << false;
    QTest::newRow("leading hyphen") << "-gw.example" << false;
    QTest::newRow("trailing hyphen") << "gw-" << false;
    QTest::newRow("hyphen ending a label") << "gw-.example" << false;
    QTest::newRow("hyphen starting a label") << "gw.-example" << false;
    QTest::newRow("non-ASCII letter") << QStringLiteral("b\u00fccher.example") << false;
    // U+0661 counts as a digit for QChar::isDigit, so a check built on Unicode classes would
    // wrongly accept it.
    QTest::newRow("non-ASCII digit") << QStringLiteral("gw\u0661.example") << false;
    QTest::newRow("space") << "a b" << false;
    QTest::newRow("line break") << "corp.example\nnameserver 203.0.113.66" << false;
    QTest::newRow("tab") << "corp.example\tx" << false;
    // The explicit length 6 keeps the NUL and the x. Without it the string would stop at "corp", a
    // valid name, and the row would fail.
    QTest::newRow("NUL") << QString::fromLatin1("corp\0x", 6) << false;
    QTest::newRow("IPv6 literal") << "fd00::1" << false;
    QTest::newRow("URL path and query") << "192.0.2.1/evil?x=" << false;
    QTest::newRow("user part") << "user@gw.example" << false;
    QTest::newRow("port") << "gw.example:443" << false;
    QTest::newRow("shell metacharacters") << "gw.example;reboot" << false;
    QTest::newRow("command substitution") << "$(id).example" << false;
    QTest::newRow("quote") << "gw\".example" << false;
  }
  void hostNames() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(validHostName(text), valid);
  }
};

QTEST_GUILESS_MAIN(TstHostName)
#include "tst_host_name.moc"
