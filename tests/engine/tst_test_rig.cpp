// The namespace rig's pieces for leak tests, in network namespaces this test makes: the DNS
// responder answers and counts; the rig's IPv6 hosts, public resolvers and LAN host answer the
// client outside any tunnel; the leak counter counts what leaves the uplink except the tunnel's
// own packets, and decides nothing; and none of it changes the client's network state.
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QUdpSocket>
#include <QtTest>

#include "support/dns_responder.h"
#include "support/leak_counter.h"
#include "support/netns_rig.h"

namespace {

// Tests here start a DNS responder on the server's side, a leak counter on the client's uplink, or
// both, send a known amount of traffic from the client, and compare what was recorded with the
// row's expected values. Responders and counters are locals of the test functions, so their counts
// begin at zero for each row. The rig, reached through this pointer, is shared by the whole run:
// main passes it to runInNamespaces with the options, and initTestCase stops the run if it is
// still null. The network snapshot taken there is compared once more by the last test.
netns::Rig* rig = nullptr;

QString serverNamespace() {
  return QStringLiteral("/run/netns/") + rig->serverNs();
}

// An A record with a compressed name takes 16 bytes (2 name, 2 type, 2 class, 4 TTL, 2 length, 4
// address), so forty take 640 and cannot fit in 512. With far fewer, the truncated row in
// responderAnswers_data would no longer be truncated.
QStringList manyAddresses() {
  QStringList addresses;
  for (int i = 1; i <= 40; ++i) addresses << QStringLiteral("198.51.100.%1").arg(i);
  return addresses;
}

const netns::DnsResponder::Table& table() {
  static const netns::DnsResponder::Table names = {
      {QStringLiteral("printer.example"), {{"192.0.2.80"}, {"2001:db8:1::80"}}},
      {QStringLiteral("twice.example"), {{"198.51.100.1", "198.51.100.2"}, {}}},
      {QStringLiteral("v4only.example"), {{"198.51.100.9"}, {}}},
      // More than a 512-byte datagram holds.
      {QStringLiteral("many.example"), {manyAddresses(), {}}},
  };
  return names;
}

// One UDP datagram, or one TCP connection attempt (to a port where nothing listens: a SYN, then
// the server's reset), from the client. A plain socket: QTcpSocket tries a refused connection
// again, which would be a second SYN.
bool sendOnce(const QString& address, quint16 port, bool tcp) {
  sockaddr_storage to;
  socklen_t size = 0;
  if (!netns::dns_detail::socketAddress(address, port, &to, &size)) return false;
  const int fd = ::socket(to.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr* target = reinterpret_cast<const sockaddr*>(&to);
  // For TCP the refusal is the success: a connection that opens, or fails in another way, returns
  // false, because the packet count the caller expects holds only for a SYN answered by a reset.
  // The result is worked out before close(), which may change errno.
  const bool sent = tcp ? ::connect(fd, target, size) != 0 && errno == ECONNREFUSED
                        : ::sendto(fd, "x", 1, 0, target, size) == 1;
  ::close(fd);
  return sent;
}

}  // namespace

class TstTestRig : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(rig);
    _before = netns::networkState(rig->clientResolvConf());
  }

  void responderAnswers_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<int>("rcode");
    QTest::addColumn<bool>("truncated");
    QTest::addColumn<QStringList>("addresses");
    const int a = netns::kDnsTypeA;
    const int aaaa = netns::kDnsTypeAAAA;
    const int ok = netns::kDnsNoError;
    const int nx = netns::kDnsNxDomain;
    const QStringList printer{"192.0.2.80"};
    QTest::newRow("A") << "printer.example" << a << false << ok << false << printer;
    QTest::newRow("AAAA") << "printer.example" << aaaa << false << ok << false
                          << QStringList{"2001:db8:1::80"};
    QTest::newRow("two records") << "twice.example" << a << false << ok << false
                                 << QStringList{"198.51.100.1", "198.51.100.2"};
    QTest::newRow("any case, trailing dot")
        << "PrInTeR.Example." << a << false << ok << false << printer;
    QTest::newRow("A over TCP") << "printer.example" << a << true << ok << false << printer;
    QTest::newRow("AAAA over TCP")
        << "printer.example" << aaaa << true << ok << false << QStringList{"2001:db8:1::80"};
    QTest::newRow("no AAAA for the name")
        << "v4only.example" << aaaa << false << ok << false << QStringList();
    QTest::newRow("other type (MX)")
        << "printer.example" << 15 << false << ok << false << QStringList();
    QTest::newRow("unknown name") << "nowhere.example" << a << false << nx << false
                                  << QStringList();
    QTest::newRow("unknown name, AAAA")
        << "nowhere.example" << aaaa << false << nx << false << QStringList();
    QTest::newRow("unknown name over TCP")
        << "nowhere.example" << a << true << nx << false << QStringList();
    QTest::newRow("parent of a known name")
        << "example" << a << false << nx << false << QStringList();
    // Over UDP the reply carries the truncated flag and no addresses at all, not the part that
    // would fit; the same question over TCP below brings all forty.
    QTest::newRow("too long for a datagram")
        << "many.example" << a << false << ok << true << QStringList();
    QTest::newRow("too long for a datagram, over TCP")
        << "many.example" << a << true << ok << false << manyAddresses();
  }

  void responderAnswers() {
    QFETCH(QString, name);
    QFETCH(int, type);
    QFETCH(bool, tcp);
    QFETCH(int, rcode);
    QFETCH(bool, truncated);
    QFETCH(QStringList, addresses);
    netns::DnsResponder responder(table());
    QVERIFY2(responder.start(serverNamespace(), netns::kUplinkResolver),
             qPrintable(responder.problem()));
    const netns::DnsAnswer answer = netns::lookUp(netns::kUplinkResolver, name, quint16(type), tcp);
    QVERIFY(answer.answered);
    QCOMPARE(answer.rcode, rcode);
    QCOMPARE(answer.truncated, truncated);
    QCOMPARE(answer.addresses, addresses);
    // One query in total also holds lookUp() to a single try: on the truncated row it must report
    // the flag and not ask again over TCP. The upper-case count shows that queries are counted
    // without regard to case, even for names the table lacks.
    QCOMPARE(responder.queries(name), 1);
    QCOMPARE(responder.queries(name.toUpper()), 1);
    QCOMPARE(responder.total(), 1);
    const netns::DnsQuery query = responder.log().value(0);
    QCOMPARE(query.type, type);
    QCOMPARE(query.from, QString::fromLatin1(netns::kClientAddress));
    QCOMPARE(query.tcp, tcp);
    responder.resetCounts();
    QCOMPARE(responder.total(), 0);
  }

  void malformedQueriesAreDropped_data() {
    QTest::addColumn<QByteArray>("message");
    // Rows are cut or patched from a valid query: a 12-byte header, the name, then 2 bytes of type
    // and 2 of class. Its ID, 0x1111, differs from the 0x4242 of the good query sent afterwards,
    // so a reply to it would be recognised.
    const QByteArray good =
        netns::dnsQueryMessage(0x1111, QStringLiteral("printer.example"), netns::kDnsTypeA);
    const QByteArray header = good.left(12);
    const QByteArray typeAndClass = good.right(4);
    auto with = [](QByteArray message, int at, char byte) {
      message[at] = byte;
      return message;
    };
    QTest::newRow("shorter than a header") << good.left(11);
    // Byte 2 holds the response bit, a 4-bit opcode and further flags. 0x81 sets the top bit,
    // which marks a response; 0x29 is 0010 1001 in binary, so the response bit is clear and the
    // opcode 0101 is 5, an update.
    QTest::newRow("a response") << with(good, 2, char(0x81));
    QTest::newRow("an update, not a query") << with(good, 2, char(0x29));
    QTest::newRow("no question") << with(good, 5, 0);
    QTest::newRow("two questions") << with(good, 5, 2);
    QTest::newRow("question cut short") << good.chopped(2);
    // The label claims 5 bytes and only 2 follow. The literal is split because a and b are hex
    // digits: written together, the escape would swallow them.
    QTest::newRow("label past the end") << header +
                                               "\x05"
                                               "ab";
    QTest::newRow("label longer than 63")
        << header + char(64) + QByteArray(64, 'a') + '\0' + typeAndClass;
    // 0xc0 0x0c is a pointer to offset 12, the very place where this name starts, so a reader that
    // followed it would go round for ever.
    QTest::newRow("compression in the question") << header + "\xc0\x0c" + typeAndClass;
    // Five labels of 63 bytes, each allowed by itself, take 5 * 64 = 320 bytes with their length
    // bytes, so only the limit on the whole name can reject them.
    QByteArray longName;
    for (int i = 0; i < 5; ++i) longName += char(63) + QByteArray(63, 'a');
    QTest::newRow("name longer than 255") << header + longName + '\0' + typeAndClass;
  }

  // A reply to the malformed message would arrive before the one to the good query after it.
  void malformedQueriesAreDropped() {
    QFETCH(QByteArray, message);
    netns::DnsResponder responder(table());
    QVERIFY2(responder.start(serverNamespace(), netns::kUplinkResolver),
             qPrintable(responder.problem()));
    QUdpSocket socket;
    socket.connectToHost(QHostAddress(QString::fromLatin1(netns::kUplinkResolver)), 53);
    QVERIFY(socket.waitForConnected(3000));
    QCOMPARE(socket.write(message), message.size());
    const QByteArray good =
        netns::dnsQueryMessage(0x4242, QStringLiteral("printer.example"), netns::kDnsTypeA);
    QCOMPARE(socket.write(good), good.size());
    QVERIFY(socket.waitForReadyRead(3000));
    // The first datagram to come back has to carry ID 0x4242. The total of 1 then shows that the
    // malformed message was not counted either.
    const QByteArray reply = socket.receiveDatagram().data();
    QVERIFY(netns::parseDnsAnswer(reply, 0x4242).answered);
    QCOMPARE(responder.total(), 1);
  }

  // The system's resolver in the client, through the resolver file the rig gave it.
  void systemResolverUsesTheResponder_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("address");
    QTest::newRow("known") << "printer.example" << 0 << "192.0.2.80";
    QTest::newRow("unknown") << "nowhere.example" << 2 << QString();
  }

  void systemResolverUsesTheResponder() {
    QFETCH(QString, name);
    QFETCH(int, exitCode);
    QFETCH(QString, address);
    netns::DnsResponder responder(table());
    QVERIFY2(responder.start(serverNamespace(), netns::kUplinkResolver),
             qPrintable(responder.problem()));
    QProcess getent;
    getent.start(QStringLiteral("ip"),
                 {"netns", "exec", rig->clientNs(), "getent", "ahostsv4", name});
    QVERIFY(getent.waitForFinished(30000));
    QCOMPARE(getent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(getent.exitCode(), exitCode);
    const QString output = QString::fromUtf8(getent.readAllStandardOutput());
    QCOMPARE(output.section(' ', 0, 0), address);
    // The resolver may ask more than once, so only a lower bound is set. The second check makes
    // sure nothing else was asked, such as the name with a search suffix added.
    QVERIFY(responder.queries(name) >= 1);
    QCOMPARE(responder.queries(name), responder.total());
  }

  // What the rig's options add answers from the client directly (the server sees the client's own
  // address), and the leak counter sees those queries leave, all of them DNS, without stopping
  // them.
  void rigHostsAnswerOutsideAnyTunnel_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("tcp");
    const QString v4 = QString::fromLatin1(netns::kClientAddress);
    const QList<std::pair<const char*, QString>> hosts = {
        {netns::kPublicResolvers[0], "public resolver %1"},
        {netns::kPublicResolvers[1], "public resolver %1"},
        {netns::kLanHostAddress, "LAN host %1"},
        {netns::kOutsideAddress6, "outside IPv6 host %1"},
        {netns::kServerAddress6, "the gateway's IPv6 address %1"},
    };
    for (const auto& [address, label] : hosts) {
      for (const bool tcp : {false, true}) {
        const QString row = label.arg(QString::fromLatin1(address)) + (tcp ? ", TCP" : ", UDP");
        QTest::newRow(qPrintable(row)) << QString::fromLatin1(address) << tcp;
      }
    }
  }

  void rigHostsAnswerOutsideAnyTunnel() {
    QFETCH(QString, address);
    QFETCH(bool, tcp);
    const bool ipv6 = address.contains(':');
    netns::DnsResponder responder(table());
    QVERIFY2(responder.start(serverNamespace(), address), qPrintable(responder.problem()));
    netns::LeakCounter counter;
    QVERIFY2(counter.start(rig->clientVeth()), qPrintable(counter.problem()));
    const netns::DnsAnswer answer =
        netns::lookUp(address, QStringLiteral("printer.example"), netns::kDnsTypeA, tcp);
    QVERIFY(answer.answered);
    QCOMPARE(answer.addresses, QStringList{"192.0.2.80"});
    QCOMPARE(responder.total(), 1);
    QCOMPARE(responder.log().value(0).from,
             QString::fromLatin1(ipv6 ? netns::kClientAddress6 : netns::kClientAddress));
    const std::optional<netns::LeakCounts> counts = counter.counts();
    QVERIFY(counts);
    // The transport's family decides which count moves, not the record type: the query asks for an
    // A record even over IPv6. A UDP row over IPv6 must give exactly 1, so neighbour discovery
    // must not show up in the count.
    const qint64 family = ipv6 ? counts->ipv6 : counts->ipv4;
    const qint64 other = ipv6 ? counts->ipv4 : counts->ipv6;
    QCOMPARE(other, 0);
    QCOMPARE(counts->dns, family);
    // A datagram is one packet; a TCP exchange takes several.
    if (tcp)
      QVERIFY(family > 1);
    else
      QCOMPARE(family, 1);
  }

  void leakCounterCounts_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<int>("ipv4");
    QTest::addColumn<int>("ipv6");
    QTest::addColumn<int>("dns");
    const QString google = QString::fromLatin1(netns::kPublicResolvers[0]);
    const QString cloudflare = QString::fromLatin1(netns::kPublicResolvers[1]);
    const QString outside6 = QString::fromLatin1(netns::kOutsideAddress6);
    const QString server = QString::fromLatin1(netns::kServerAddress);
    const int wireGuard = netns::kWireGuardPort;
    // dns is counted on top of the family, not instead of it: a DNS packet over IPv4 is expected
    // as 1, 0, 1.
    QTest::newRow("outside IPv4") << google << 9 << false << 1 << 0 << 0;
    QTest::newRow("DNS") << cloudflare << 53 << false << 1 << 0 << 1;
    QTest::newRow("DNS over TCP") << google << 53 << true << 1 << 0 << 1;
    QTest::newRow("DNS over TLS") << cloudflare << 853 << true << 1 << 0 << 1;
    QTest::newRow("outside IPv6") << outside6 << 9 << false << 0 << 1 << 0;
    QTest::newRow("DNS over IPv6") << outside6 << 53 << false << 0 << 1 << 1;
    QTest::newRow("LAN host") << QString::fromLatin1(netns::kLanHostAddress) << 9 << false << 1 << 0
                              << 0;
    // The exemption needs address, protocol and port to match together. This row matches all three
    // and counts 0; the next two change only the port or only the protocol and count 1.
    QTest::newRow("the tunnel's endpoint") << server << wireGuard << false << 0 << 0 << 0;
    QTest::newRow("the endpoint's address, another port")
        << server << wireGuard + 1 << false << 1 << 0 << 0;
    QTest::newRow("the endpoint's port over TCP") << server << wireGuard << true << 1 << 0 << 0;
    QTest::newRow("loopback") << "127.0.0.1" << 9 << false << 0 << 0 << 0;
    QTest::newRow("the client's own address")
        << QString::fromLatin1(netns::kClientAddress) << 9 << false << 0 << 0 << 0;
  }

  void leakCounterCounts() {
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(bool, tcp);
    QFETCH(int, ipv4);
    QFETCH(int, ipv6);
    QFETCH(int, dns);
    netns::LeakCounter counter;
    const netns::TunnelEndpoint endpoint{QString::fromLatin1(netns::kServerAddress),
                                         QStringLiteral("udp"), netns::kWireGuardPort};
    QVERIFY2(counter.start(rig->clientVeth(), {endpoint}), qPrintable(counter.problem()));
    std::optional<netns::LeakCounts> counts = counter.counts();
    QVERIFY(counts);
    QCOMPARE(counts->ipv4 + counts->ipv6 + counts->dns, 0);
    // Rows that expect zeros would pass if nothing were sent, so sendOnce() has to confirm the
    // datagram or the refused connection first.
    QVERIFY(sendOnce(address, quint16(port), tcp));
    counts = counter.counts();
    QVERIFY(counts);
    QCOMPARE(counts->ipv4, ipv4);
    QCOMPARE(counts->ipv6, ipv6);
    QCOMPARE(counts->dns, dns);
    QVERIFY(counter.reset());
    counts = counter.counts();
    QVERIFY(counts);
    QCOMPARE(counts->ipv4 + counts->ipv6 + counts->dns, 0);
  }

  // Its rules hold matches, counters and steps within its own table, no verdict; the table goes
  // with the counter.
  void leakCounterOnlyCountsAndGoes() {
    const QStringList list{"-j", "list", "table", "inet", netns::LeakCounter::kTable};
    {
      // The inner scope matters: the counter is destroyed at its closing brace, and the listing
      // after it must then fail.
      netns::LeakCounter counter;
      const netns::TunnelEndpoint endpoint{QString::fromLatin1(netns::kServerAddress6),
                                           QStringLiteral("tcp"), 443};
      QVERIFY2(counter.start(rig->clientVeth(), {endpoint}), qPrintable(counter.problem()));
      const QByteArray text = netns::capture(QStringLiteral("nft"), list);
      QVERIFY(!text.isNull());
      QSet<QString> kinds;
      const QJsonArray objects = QJsonDocument::fromJson(text).object()["nftables"].toArray();
      // nft lists tables, chains and rules in one array. Objects without a rule give an empty expr
      // array here and are passed over; in a rule, each statement is an object whose key names its
      // kind, so a verdict such as accept or drop would show up as a key of its own.
      for (const QJsonValue& object : objects) {
        for (const QJsonValue& expression :
             object.toObject()["rule"].toObject()["expr"].toArray()) {
          const QStringList keys = expression.toObject().keys();
          kinds.unite(QSet<QString>(keys.begin(), keys.end()));
        }
      }
      const QSet<QString> allowed{"match", "counter", "jump", "return"};
      QVERIFY2(kinds.subtract(allowed).isEmpty(), qPrintable(kinds.values().join(' ')));
      QVERIFY(!counter.start(QStringLiteral("bad\" name")));
      QVERIFY(!counter.start(rig->clientVeth(), {{QStringLiteral("nowhere"), "udp", 1}}));
    }
    QProcess nft;
    nft.start(QStringLiteral("nft"), list);
    QVERIFY(nft.waitForFinished(30000));
    QVERIFY(nft.exitCode() != 0);
  }

  // Last: nothing the suite did changed the client's network, and it was final from the start.
  void networkStateStaysAsSetUp() {
    // Both entries must already be in the first snapshot. Had the link-local address or the IPv6
    // default route appeared only later, the comparison below would report a change no test made.
    QVERIFY(_before.contains(QLatin1String("local fe80::")));
    QVERIFY(_before.contains(QLatin1String("default via ") + netns::kServerAddress6));
    QCOMPARE(netns::networkState(rig->clientResolvConf()), _before);
  }

 private:
  QString _before;
};

int main(int argc, char* argv[]) {
  netns::RigOptions options = netns::RigOptions::withoutWireGuard();
  options.ipv6 = true;
  options.publicResolvers = true;
  options.lanHost = true;
  // Responders bind to this address in the server's namespace, so the server must own it before
  // the first test starts one.
  options.serverAddresses = {QString::fromLatin1(netns::kUplinkResolver)};
  return netns::runInNamespaces<TstTestRig>(argc, argv, rig, options);
}

#include "tst_test_rig.moc"
