// IpAddress and IpPrefix: what the engine accepts as an address or block of either family, how it
// writes them, and the block arithmetic routes and rules are checked with.
#include <QtTest>

#include "engine/ip_prefix.h"
#include "engine/route_bounds.h"

// Checks address parsing, prefix parsing, block comparison and route filtering, mostly through
// tables of texts paired with the expected result. The later tests build on the earlier ones:
// blocks made by IpPrefix::parse are compared with each other and then handed to boundRoutes. An
// empty expected text means refusal in the two parsing tables, but a kept route in the routing
// table. The test functions share no state, so each can run alone.
class TstIpPrefix : public QObject {
  Q_OBJECT

 private slots:
  // The bits column is the width of the family, 32 or 128. Refused rows carry 0 there, which is
  // not compared because the test returns first.
  void addressTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("written");  // empty: not an address
    QTest::addColumn<int>("bits");
    QTest::newRow("IPv4") << "192.0.2.1"
                          << "192.0.2.1" << 32;
    QTest::newRow("IPv4 zero") << "0.0.0.0"
                               << "0.0.0.0" << 32;
    QTest::newRow("IPv4 octet too large") << "192.0.2.256"
                                          << "" << 0;
    QTest::newRow("IPv4 leading zero") << "192.0.2.01"
                                       << "" << 0;
    QTest::newRow("IPv4 short form") << "10.1"
                                     << "" << 0;
    QTest::newRow("IPv4 with a sign") << "10.0.0.+1"
                                      << "" << 0;
    QTest::newRow("IPv6 full") << "2001:0db8:0000:0000:0000:0000:0000:0001"
                               << "2001:db8::1" << 128;
    QTest::newRow("IPv6 any") << "::"
                              << "::" << 128;
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "::1" << 128;
    QTest::newRow("IPv6 upper case") << "FE80::A:B"
                                     << "fe80::a:b" << 128;
    // The text has zero runs of two and three groups. Since :: may stand only once in an address,
    // it goes to the longer run and the shorter one is written out.
    QTest::newRow("IPv6 longest zero run wins") << "1:0:0:2:0:0:0:3"
                                                << "1:0:0:2::3" << 128;
    QTest::newRow("IPv6 single zero group stays") << "1:0:2:3:4:5:6:7"
                                                  << "1:0:2:3:4:5:6:7" << 128;
    // The dotted tail is accepted on input but written in hexadecimal: 192.0 becomes c000 and 2.1
    // becomes 0201, which loses its leading zero.
    QTest::newRow("IPv6 IPv4 tail") << "::ffff:192.0.2.1"
                                    << "::ffff:c000:201" << 128;
    QTest::newRow("IPv6 two gaps") << "1::2::3"
                                   << "" << 0;
    QTest::newRow("IPv6 nine groups") << "1:2:3:4:5:6:7:8:9"
                                      << "" << 0;
    QTest::newRow("IPv6 group too long") << "12345::1"
                                         << "" << 0;
    QTest::newRow("IPv6 zone") << "fe80::1%eth0"
                               << "" << 0;
    QTest::newRow("host name") << "vpn.example.com"
                               << "" << 0;
    QTest::newRow("empty") << ""
                           << "" << 0;
  }
  void addressTexts() {
    QFETCH(QString, text);
    QFETCH(QString, written);
    QFETCH(int, bits);
    const auto address = IpAddress::parse(text);
    // Both sides must agree, so a refused text that parses fails here just as a valid one that
    // does not.
    QCOMPARE(address.has_value(), !written.isEmpty());
    if (!address) return;
    QCOMPARE(address->toString(), written);
    QCOMPARE(address->bits(), bits);
    QCOMPARE(IpAddress::parse(written), address);  // what it writes reads back the same
  }

  // The network column is the block with its host bits cleared, so a row may start from an address
  // in the middle of its block.
  void prefixTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("allowBare");
    QTest::addColumn<QString>("network");  // empty: not a prefix
    QTest::newRow("IPv4 block") << "10.1.2.3/8" << false << "10.0.0.0/8";
    QTest::newRow("IPv4 default") << "0.0.0.0/0" << false << "0.0.0.0/0";
    QTest::newRow("IPv4 /33") << "10.0.0.0/33" << false << "";
    QTest::newRow("IPv4 bare refused") << "10.0.0.1" << false << "";
    QTest::newRow("IPv4 bare as a host") << "10.0.0.1" << true << "10.0.0.1/32";
    // 48 bits are three groups of 16, so 2001:db8:1 stays and the fourth group, 2, is cleared
    // along with the final 5.
    QTest::newRow("IPv6 block") << "2001:db8:1:2::5/48" << false << "2001:db8:1::/48";
    QTest::newRow("IPv6 half") << "8000::/1" << false << "8000::/1";
    QTest::newRow("IPv6 /129") << "::/129" << false << "";
    // With allowBare set, a text without a slash becomes a block of one address, at the full
    // length of its family.
    QTest::newRow("IPv6 bare as a host") << "fd00::2" << true << "fd00::2/128";
    QTest::newRow("no length") << "10.0.0.0/" << false << "";
    QTest::newRow("negative length") << "10.0.0.0/-1" << false << "";
  }
  void prefixTexts() {
    QFETCH(QString, text);
    QFETCH(bool, allowBare);
    QFETCH(QString, network);
    const auto prefix = IpPrefix::parse(text, allowBare);
    QCOMPARE(prefix.has_value(), !network.isEmpty());
    if (prefix) QCOMPARE(prefix->network().toString(), network);
  }

  void blockArithmetic_data() {
    QTest::addColumn<QString>("outer");
    QTest::addColumn<QString>("inner");
    QTest::addColumn<bool>("covers");
    QTest::addColumn<bool>("overlaps");
    QTest::newRow("default covers all") << "0.0.0.0/0"
                                        << "192.168.50.0/24" << true << true;
    QTest::newRow("half covers a quarter") << "0.0.0.0/1"
                                           << "64.0.0.0/2" << true << true;
    QTest::newRow("LAN half inside the LAN") << "192.168.50.0/24"
                                             << "192.168.50.128/25" << true << true;
    // The /25 holds only .128 to .255 of the LAN, so the two overlap although the first does not
    // cover the second.
    QTest::newRow("a half does not cover the LAN") << "192.168.50.128/25"
                                                   << "192.168.50.0/24" << false << true;
    QTest::newRow("neighbours") << "10.0.0.0/24"
                                << "10.0.1.0/24" << false << false;
    // Both lengths are 0, so comparing leading bits alone would find a match; the family has to be
    // compared as well.
    QTest::newRow("families never meet") << "0.0.0.0/0"
                                         << "::/0" << false << false;
    // The first group, 2001, begins with a 0 bit in binary, which puts it in ::/1 and outside
    // 8000::/1.
    QTest::newRow("IPv6 half") << "::/1"
                               << "2001:db8::/32" << true << true;
    QTest::newRow("IPv6 other half") << "8000::/1"
                                     << "2001:db8::/32" << false << false;
  }
  void blockArithmetic() {
    QFETCH(QString, outer);
    QFETCH(QString, inner);
    QFETCH(bool, covers);
    QFETCH(bool, overlaps);
    // value() throws on a text that does not parse, so a mistyped row fails instead of comparing
    // empty blocks.
    const IpPrefix a = IpPrefix::parse(outer).value();
    const IpPrefix b = IpPrefix::parse(inner).value();
    QCOMPARE(a.covers(b), covers);
    QCOMPARE(a.overlaps(b), overlaps);
    // Overlap must give the same answer both ways round, whereas covers depends on which block is
    // the outer one.
    QCOMPARE(b.overlaps(a), overlaps);
  }

  // Routes a backend or gateway hands out, against a machine on 192.168.50.0/24 and
  // 2001:db8:1::/64: what would take all traffic or the LAN is dropped, with its reason.
  void routesFromOutsideStayInBounds_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("why");  // empty: kept
    QTest::newRow("a service block") << "10.77.0.0/16"
                                     << "";
    QTest::newRow("default route") << "0.0.0.0/0"
                                   << "the default route";
    QTest::newRow("default route, host bits set") << "10.0.0.0/0"
                                                  << "the default route";
    // Two /1 routes together reach every address and, being more specific, win over a /0, so
    // refusing the default route alone would not be enough.
    QTest::newRow("lower half") << "0.0.0.0/1"
                                << "half of all addresses";
    QTest::newRow("upper half") << "128.0.0.0/1"
                                << "half of all addresses";
    // 192 is 11000000 in binary, so this block contains the LAN. It is kept because a route is
    // dropped for lying inside a local network, not for containing one; the LAN's longer /24 still
    // wins the route lookup.
    QTest::newRow("a quarter: kept, the LAN stays outside") << "192.0.0.0/2"
                                                            << "";
    QTest::newRow("the LAN itself") << "192.168.50.0/24"
                                    << "inside the local network 192.168.50.0/24";
    QTest::newRow("half of the LAN") << "192.168.50.128/25"
                                     << "inside the local network 192.168.50.0/24";
    QTest::newRow("one LAN host") << "192.168.50.1/32"
                                  << "inside the local network 192.168.50.0/24";
    QTest::newRow("next to the LAN") << "192.168.51.0/24"
                                     << "";
    QTest::newRow("loopback") << "127.0.0.0/8"
                              << "inside the local network 127.0.0.0/8";
    QTest::newRow("IPv6 default") << "::/0"
                                  << "the default route";
    QTest::newRow("IPv6 half") << "8000::/1"
                               << "half of all addresses";
    QTest::newRow("IPv6 LAN part") << "2001:db8:1::/96"
                                   << "inside the local network 2001:db8:1::/64";
    QTest::newRow("IPv6 service block") << "2001:db8:77::/48"
                                        << "";
  }
  void routesFromOutsideStayInBounds() {
    QFETCH(QString, route);
    QFETCH(QString, why);
    const QList<IpPrefix> local = {IpPrefix::parse("192.168.50.7/24").value(),
                                   IpPrefix::parse("127.0.0.1/8").value(),
                                   IpPrefix::parse("2001:db8:1::2/64").value()};
    const IpPrefix block = IpPrefix::parse(route).value();
    const BoundedRoutes bounded = boundRoutes({block}, local);
    if (why.isEmpty()) {
      QCOMPARE(bounded.kept, QList<IpPrefix>{block});
      QVERIFY(bounded.dropped.isEmpty());
    } else {
      QVERIFY(bounded.kept.isEmpty());
      QCOMPARE(bounded.dropped, QStringList{route + " (" + why + ")"});
    }
  }

  void ipv4HostOrderRoundTrips() {
    // The highest byte is the first octet: c0, 00, 02 and 01 give 192, 0, 2 and 1.
    const IpAddress address = IpAddress::v4(0xc0000201u);
    QCOMPARE(address.toString(), QStringLiteral("192.0.2.1"));
    QCOMPARE(address.toV4(), 0xc0000201u);
    QCOMPARE(IpAddress::parse(QStringLiteral("::1"))->toV4(), 0u);
    QVERIFY(IpAddress().isNull());
    // A null address writes an empty text, which keeps it apart from the real address 0.0.0.0.
    QCOMPARE(IpAddress().toString(), QString());
  }
};

// The guiless main creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TstIpPrefix)
#include "tst_ip_prefix.moc"
