/*
 * Checks how an engine's statistics answer becomes a TunnelStatistics value and goes back to JSON.
 * Rows feed either parsed JSON text or a hand-built QVariantMap to fromChannelAnswer, because the
 * two can carry different QVariant kinds for the same member. Missing, null and empty-text members
 * have to read as not given, while a member of the wrong kind has to raise a FormatError that
 * names it. fullTunnel() is the shared reference value, both for the reading rows and for the
 * round trip through toJson().
 */
#include <QJsonDocument>
#include <QtTest>

#include "core/common/errors.h"
#include "core/models/tunnel_statistics.h"

namespace {

// The answer as it comes over the engine's socket.
QVariant wire(const char* json) {
  // Malformed text parses to a null document and so to an invalid QVariant, the same as the "no
  // answer" row; a typo in a row's JSON is not reported here.
  return QJsonDocument::fromJson(json).toVariant();
}

// Two time units are in use: latestHandshake and lastReceived count seconds, connectedSince
// milliseconds. 1714557480123 ms falls in second 1714557480, so the handshake at 1714557603 comes
// 123 s after the connect.
TunnelStatistics fullTunnel() {
  TunnelStatistics s;
  s.state = VpnStatus::connected;
  s.interfaceName = "vwm0";
  s.address = "10.77.0.10/32";
  s.addresses = {"10.77.0.10/32", "fd00::a/128"};
  s.endpoint = "192.0.2.1:51820";
  s.transport = "wireguard-kernel";
  // Cut to 32 bits this would read as 1073741824.
  s.rxBytes = 5368709120;  // past 32 bits
  s.txBytes = 2048;
  s.latestHandshake = 1714557603;
  s.lastReceived = 1714557610;
  s.connectedSince = 1714557480123;
  return s;
}

}  // namespace

class TstTunnelStatistics : public QObject {
  Q_OBJECT

 private slots:
  void readsTheEnginesAnswer_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<TunnelStatistics>("expected");

    QTest::newRow("whole map over the socket")
        << wire(R"({"state":"connected","interface":"vwm0","address":"10.77.0.10/32",)"
                R"("addresses":["10.77.0.10/32","fd00::a/128"],"endpoint":"192.0.2.1:51820",)"
                R"("transport":"wireguard-kernel","rxBytes":5368709120,"txBytes":2048,)"
                R"("latestHandshake":1714557603,"lastReceived":1714557610,)"
                R"("connectedSince":1714557480123})")
        << fullTunnel();

    // Values built in C++ keep their own types: 7 is an int, 2048.0 a double. The double
    // 1714557610.9 has to come out as 1714557610, so a fraction is dropped and not rounded.
    TunnelStatistics inProcess = fullTunnel();
    inProcess.rxBytes = 7;
    QTest::newRow("whole map in process: int, long long, double, list of texts")
        << QVariant(QVariantMap{{"state", "connected"},
                                {"interface", "vwm0"},
                                {"address", "10.77.0.10/32"},
                                {"addresses", QStringList{"10.77.0.10/32", "fd00::a/128"}},
                                {"endpoint", "192.0.2.1:51820"},
                                {"transport", "wireguard-kernel"},
                                {"rxBytes", 7},
                                {"txBytes", 2048.0},
                                {"latestHandshake", qint64(1714557603)},
                                {"lastReceived", 1714557610.9},
                                {"connectedSince", qint64(1714557480123)}})
        << inProcess;

    TunnelStatistics connecting;
    connecting.state = VpnStatus::connecting;
    QTest::newRow("only the state") << wire(R"({"state":"connecting"})") << connecting;
    QTest::newRow("every member null")
        << wire(R"({"state":null,"interface":null,"address":null,"addresses":null,)"
                R"("endpoint":null,"transport":null,"rxBytes":null,"txBytes":null,)"
                R"("latestHandshake":null,"lastReceived":null,"connectedSince":null})")
        << TunnelStatistics{};
    QTest::newRow("no answer") << QVariant() << TunnelStatistics{};
    // Empty texts count as no value, and a member the reader does not know is passed over.
    QTest::newRow("empty map, empty texts, unknown member")
        << wire(R"({"interface":"","endpoint":"","future":{"x":1}})") << TunnelStatistics{};

    // An unrecognised state text is no format error: it reads as VpnStatus::error, and matching is
    // case-sensitive.
    TunnelStatistics unknown;
    unknown.state = VpnStatus::error;
    QTest::newRow("unknown state") << wire(R"({"state":"reconnecting"})") << unknown;
    QTest::newRow("state in other case") << wire(R"({"state":"Connected"})") << unknown;

    // Zero is treated in two ways: 0 bytes is a real count and stays, while a handshake time of 0
    // leaves the member without a value.
    TunnelStatistics noHandshake = connecting;
    noHandshake.rxBytes = 0;
    QTest::newRow("handshake 0 is none yet")
        << wire(R"({"state":"connecting","latestHandshake":0,"rxBytes":0})") << noHandshake;
  }

  void readsTheEnginesAnswer() {
    QFETCH(QVariant, answer);
    QFETCH(TunnelStatistics, expected);
    const TunnelStatistics read = TunnelStatistics::fromChannelAnswer(answer);
    // The JSON form and operator== compare the same pair by separate routes, so a member
    // overlooked by one can still be caught by the other.
    QCOMPARE(read.toJson(), expected.toJson());
    QVERIFY(read == expected);
  }

  // QVariant's own conversions would let several of these through: "1024" becomes a number, true
  // becomes 1, a lone text becomes a one-element list. The rows require the kind itself to be
  // checked.
  void wrongKindsFail_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<QString>("named");  // what the error names
    QTest::newRow("not a map") << QVariant("connected") << "not a map";
    QTest::newRow("a list") << wire("[1,2]") << "not a map";
    QTest::newRow("state a number") << wire(R"({"state":2})") << "\"state\"";
    QTest::newRow("interface a number") << wire(R"({"interface":0})") << "\"interface\"";
    QTest::newRow("addresses a text") << wire(R"({"addresses":"10.0.0.1/32"})") << "\"addresses\"";
    QTest::newRow("addresses holding a number")
        << wire(R"({"addresses":["10.0.0.1/32",7]})") << "\"addresses\"";
    QTest::newRow("bytes as text") << wire(R"({"rxBytes":"1024"})") << "\"rxBytes\"";
    QTest::newRow("bytes as boolean") << wire(R"({"txBytes":true})") << "\"txBytes\"";
    QTest::newRow("time as object") << wire(R"({"lastReceived":{}})") << "\"lastReceived\"";
    // Casting a double this large to a 64-bit integer is undefined in C++, so the range has to be
    // tested before the conversion.
    QTest::newRow("number past 64 bits")
        << wire(R"({"connectedSince":1e300})") << "\"connectedSince\"";
  }

  void wrongKindsFail() {
    QFETCH(QVariant, answer);
    QFETCH(QString, named);
    try {
      TunnelStatistics::fromChannelAnswer(answer);
      QFAIL("read without an error");
    } catch (const FormatError& error) {
      QVERIFY2(error.message().contains(named), qPrintable(error.message()));
    }
  }

  // The JSON form carries the channel's member names, every one of them, and reads back the same.
  void jsonFormHasTheChannelMembers() {
    const QJsonObject json = fullTunnel().toJson();
    // QJsonObject returns its keys sorted, hence the alphabetical order of the expected list.
    QCOMPARE(json.keys(), (QStringList{"address", "addresses", "connectedSince", "endpoint",
                                       "interface", "lastReceived", "latestHandshake", "rxBytes",
                                       "state", "transport", "txBytes"}));
    QCOMPARE(json.value("interface").toString(), QString("vwm0"));
    QCOMPARE(json.value("rxBytes").toInteger(), qint64(5368709120));
    QVERIFY(TunnelStatistics::fromChannelAnswer(json.toVariantMap()) == fullTunnel());
    // A default value writes the same eleven keys, with null where there is no value, so a reader
    // can tell "not known" from 0.
    const QJsonObject empty = TunnelStatistics{}.toJson();
    QCOMPARE(empty.keys(), json.keys());
    QCOMPARE(empty.value("state").toString(), QString("disconnected"));
    QVERIFY(empty.value("rxBytes").isNull() && empty.value("endpoint").isNull());
  }

  // The three states around a live connection count as a tunnel even before an interface is named.
  // An error counts only while the engine still names one.
  void tunnelExists_data() {
    QTest::addColumn<VpnStatus>("state");
    QTest::addColumn<bool>("named");  // the engine names an interface
    QTest::addColumn<bool>("exists");
    QTest::newRow("disconnected") << VpnStatus::disconnected << false << false;
    QTest::newRow("error") << VpnStatus::error << false << false;
    QTest::newRow("error, interface still there") << VpnStatus::error << true << true;
    QTest::newRow("connecting") << VpnStatus::connecting << false << true;
    QTest::newRow("connected") << VpnStatus::connected << false << true;
    QTest::newRow("disconnecting") << VpnStatus::disconnecting << false << true;
  }

  void tunnelExists() {
    QFETCH(VpnStatus, state);
    QFETCH(bool, named);
    QFETCH(bool, exists);
    TunnelStatistics s;
    s.state = state;
    if (named) s.interfaceName = "vwm0";
    QCOMPARE(s.hasTunnel(), exists);
  }
};

QTEST_GUILESS_MAIN(TstTunnelStatistics)
#include "tst_tunnel_statistics.moc"
