#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <QProcess>
#include <QtTest>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "engine/linux/ipv4.h"
#include "engine/linux/kernel_wireguard.h"
#include "engine/linux/netlink.h"
#include "support/netns.h"

namespace {

// The errno of the NetlinkError the call throws; 0 when it throws none.
template <typename Call>
int netlinkErrno(Call&& call) {
  try {
    call();
  } catch (const NetlinkError& error) {
    return error.error() != 0 ? error.error() : -1;
  }
  return 0;
}

quint32 address(const char* text) {
  return parseIpv4(QString::fromLatin1(text)).value();
}

Ipv4Prefix prefix(const char* text) {
  return Ipv4Prefix::parse(QString::fromLatin1(text)).value();
}

// Runs ip in the test's namespace (a child inherits the namespace of the thread that starts it).
bool ip(const QStringList& arguments, QString* output = nullptr) {
  QProcess process;
  process.start(QStringLiteral("ip"), arguments);
  if (!process.waitForFinished(-1)) return false;
  if (output) *output = QString::fromUtf8(process.readAllStandardOutput());
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    qWarning("ip %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
             process.readAllStandardError().constData());
    return false;
  }
  return true;
}

// The routes of protocol 151 in every table as "destination via gateway dev name table t scope s
// metric m", the missing fields filled with ip's defaults, sorted.
QStringList engineRoutes() {
  QString output;
  if (!ip({"-4", "route", "show", "table", "all", "proto", "151"}, &output))
    return {QStringLiteral("ip route failed")};
  QStringList lines;
  for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QStringList words = line.simplified().split(QLatin1Char(' '));
    QString destination = words.value(0);
    if (destination == QLatin1String("default")) destination = QStringLiteral("0.0.0.0/0");
    if (!destination.contains(QLatin1Char('/'))) destination += QStringLiteral("/32");
    QHash<QString, QString> fields{
        {"via", "-"}, {"dev", "-"}, {"table", "main"}, {"scope", "global"}, {"metric", "0"}};
    for (qsizetype i = 1; i + 1 < words.size(); i += 2) fields[words[i]] = words[i + 1];
    lines.append(QStringLiteral("%1 via %2 dev %3 table %4 scope %5 metric %6")
                     .arg(destination, fields["via"], fields["dev"], fields["table"],
                          fields["scope"], fields["metric"]));
  }
  lines.sort();
  return lines;
}

// The flags between <> in `ip -o link show`.
QStringList linkFlags(const QString& name) {
  QString output;
  if (!ip({"-o", "link", "show", "dev", name}, &output)) return {};
  const qsizetype open = output.indexOf(QLatin1Char('<'));
  const qsizetype close = output.indexOf(QLatin1Char('>'), open);
  if (open < 0 || close < 0) return {};
  return output.mid(open + 1, close - open - 1).split(QLatin1Char(','));
}

}  // namespace

// Failure messages: found by QTest through argument-dependent lookup.
char* toString(const RtNetlink::Route& route) {
  const QString text = QStringLiteral("%1 via %2 dev #%3 proto %4 table %5 metric %6")
                           .arg(route.destination.toString(), ipv4Text(route.gateway))
                           .arg(route.interfaceIndex)
                           .arg(route.protocol)
                           .arg(route.table)
                           .arg(route.metric);
  return qstrdup(qPrintable(text));
}
char* toString(const std::optional<RtNetlink::Route>& route) {
  return route ? toString(*route) : qstrdup("none");
}

class TstNetlink : public QObject {
  Q_OBJECT

 public:
  explicit TstNetlink(netns::Namespaces* testNamespace) : _namespace(testNamespace) {}

 private slots:
  void initTestCase() {
    // Never run against the machine's own network.
    QVERIFY(_namespace->isCurrent(0));
    _netlink.emplace();
  }

  void cleanupTestCase() {
    _netlink.reset();
    _namespace->remove();
  }

  // A veth pair vwm0/vwm1, both up, 192.0.2.1/24 on vwm0: a fresh start for every test.
  void init() {
    if (QByteArray(QTest::currentTestFunction()).startsWith("ipv4")) return;
    QVERIFY(_namespace->isCurrent(0));
    QVERIFY(ip({"link", "add", "vwm0", "type", "veth", "peer", "name", "vwm1"}));
    QVERIFY(ip({"link", "set", "vwm0", "up"}));
    QVERIFY(ip({"link", "set", "vwm1", "up"}));
    QVERIFY(ip({"address", "add", "192.0.2.1/24", "dev", "vwm0"}));
    _vwm0 = static_cast<int>(if_nametoindex("vwm0"));
    QVERIFY(_vwm0 > 0);
  }

  // Deleting the links takes their addresses and routes (every table's) with them.
  void cleanup() {
    if (QByteArray(QTest::currentTestFunction()).startsWith("ipv4")) return;
    for (const char* name : {"vwm0", "vwm2", "vwmwg0", "vwmdummy0"}) {
      if (if_nametoindex(name) != 0) ip({"link", "delete", name});
    }
    QCOMPARE(engineRoutes(), QStringList());
  }

  void ipv4PrefixParse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("allowBare");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("length");
    QTest::newRow("block") << "192.0.2.0/24" << false << true << "192.0.2.0" << 24;
    QTest::newRow("host bits kept") << "198.51.100.77/24" << false << true << "198.51.100.77" << 24;
    QTest::newRow("everything") << "0.0.0.0/0" << false << true << "0.0.0.0" << 0;
    QTest::newRow("top address") << "255.255.255.255/32" << false << true << "255.255.255.255"
                                 << 32;
    QTest::newRow("bare allowed") << "203.0.113.9" << true << true << "203.0.113.9" << 32;
    QTest::newRow("bare refused") << "203.0.113.9" << false << false << "" << 0;
    QTest::newRow("length 33") << "192.0.2.0/33" << false << false << "" << 0;
    QTest::newRow("negative length") << "192.0.2.0/-1" << false << false << "" << 0;
    QTest::newRow("signed length") << "192.0.2.0/+8" << false << false << "" << 0;
    QTest::newRow("empty length") << "192.0.2.0/" << false << false << "" << 0;
    QTest::newRow("two slashes") << "192.0.2.0/24/8" << false << false << "" << 0;
    QTest::newRow("no address") << "/24" << true << false << "" << 0;
    QTest::newRow("three parts") << "192.0.2/24" << false << false << "" << 0;
    QTest::newRow("five parts") << "192.0.2.0.1/24" << false << false << "" << 0;
    QTest::newRow("octet 256") << "192.0.256.0/24" << false << false << "" << 0;
    QTest::newRow("octal-looking octet") << "192.0.02.0/24" << false << false << "" << 0;
    QTest::newRow("space") << "192.0.2.0 /24" << false << false << "" << 0;
    QTest::newRow("empty octet") << "192..2.0/24" << false << false << "" << 0;
    QTest::newRow("non-ASCII digit")
        << QString::fromUtf8("192.0.\u0662.0/24") << false << false << "" << 0;
    QTest::newRow("empty") << "" << true << false << "" << 0;
  }
  void ipv4PrefixParse() {
    QFETCH(QString, text);
    QFETCH(bool, allowBare);
    QFETCH(bool, valid);
    const std::optional<Ipv4Prefix> parsed = Ipv4Prefix::parse(text, allowBare);
    QCOMPARE(parsed.has_value(), valid);
    if (!valid) return;
    QFETCH(QString, address);
    QFETCH(int, length);
    QCOMPARE(ipv4Text(parsed->address), address);
    QCOMPARE(parsed->length, length);
    if (text.contains(QLatin1Char('/'))) QCOMPARE(parsed->toString(), text);
  }

  void ipv4PrefixNetwork_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("network");
    QTest::newRow("/24") << "198.51.100.77/24"
                         << "198.51.100.0/24";
    QTest::newRow("/25") << "203.0.113.200/25"
                         << "203.0.113.128/25";
    QTest::newRow("/32") << "192.0.2.7/32"
                         << "192.0.2.7/32";
    QTest::newRow("/0") << "203.0.113.7/0"
                        << "0.0.0.0/0";
    QTest::newRow("/1") << "203.0.113.7/1"
                        << "128.0.0.0/1";
  }
  void ipv4PrefixNetwork() {
    QFETCH(QString, text);
    QFETCH(QString, network);
    QCOMPARE(Ipv4Prefix::parse(text)->network().toString(), network);
  }

  void linkIndex_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("present");
    QTest::newRow("veth") << "vwm1" << true;
    QTest::newRow("loopback") << "lo" << true;
    QTest::newRow("absent") << "vwmabsent" << false;
    QTest::newRow("longer than any name") << "vwm0123456789abcdef" << false;
    QTest::newRow("empty") << "" << false;
  }
  void linkIndex() {
    QFETCH(QString, name);
    QFETCH(bool, present);
    const int expected = present ? static_cast<int>(if_nametoindex(qPrintable(name))) : 0;
    QVERIFY(!present || expected > 0);
    QCOMPARE(_netlink->linkIndex(name), expected);
  }

  // Kinds this kernel may lack: either refused with EOPNOTSUPP or made (and then removed).
  void createLinkOptionalKind_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::newRow("wireguard") << "vwmwg0"
                               << "wireguard";
    QTest::newRow("dummy") << "vwmdummy0"
                           << "dummy";
  }
  void createLinkOptionalKind() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    const int error = netlinkErrno([&] { _netlink->createLink(name, kind); });
    if (error == 0) {
      QVERIFY(_netlink->linkIndex(name) > 0);
      QVERIFY(_netlink->deleteLink(name));
    } else {
      QCOMPARE(error, EOPNOTSUPP);
    }
    QCOMPARE(_netlink->linkIndex(name), 0);
  }

  void createLinkErrors_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    QTest::newRow("unknown kind") << "vwm2"
                                  << "vwmnosuchkind" << int(EOPNOTSUPP);
    QTest::newRow("name taken") << "vwm0"
                                << "veth" << int(EEXIST);
  }
  void createLinkErrors() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(int, error);
    QCOMPARE(netlinkErrno([&] { _netlink->createLink(name, kind); }), error);
    QCOMPARE(_netlink->linkIndex(QStringLiteral("vwm2")), 0);
  }

  void createAndDeleteLink() {
    _netlink->createLink(QStringLiteral("vwm2"), QStringLiteral("veth"));
    const int index = _netlink->linkIndex(QStringLiteral("vwm2"));
    QCOMPARE(index, static_cast<int>(if_nametoindex("vwm2")));
    QVERIFY(index > 0);
    QVERIFY(_netlink->deleteLink(QStringLiteral("vwm2")));
    QCOMPARE(if_nametoindex("vwm2"), 0u);
    QVERIFY(!_netlink->deleteLink(QStringLiteral("vwm2")));
  }

  void deleteLink_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("present");
    QTest::newRow("present") << "vwm0" << true;
    QTest::newRow("absent") << "vwmabsent" << false;
    QTest::newRow("invalid name") << "vwm/0" << false;
  }
  void deleteLink() {
    QFETCH(QString, name);
    QFETCH(bool, present);
    QCOMPARE(_netlink->deleteLink(name), present);
    QCOMPARE(if_nametoindex(qPrintable(name)), 0u);
    // The veth peer goes with it, and nothing else does.
    QCOMPARE(if_nametoindex("vwm1") == 0, present);
  }

  void setLinkUp() {
    _netlink->setLinkUp(_vwm0, false);
    QVERIFY(!linkFlags(QStringLiteral("vwm0")).contains(QStringLiteral("UP")));
    QVERIFY(linkFlags(QStringLiteral("vwm1")).contains(QStringLiteral("UP")));
    _netlink->setLinkUp(_vwm0, true);
    QVERIFY(linkFlags(QStringLiteral("vwm0")).contains(QStringLiteral("UP")));
    _netlink->setLinkUp(_vwm0, true);  // already up
    QVERIFY(linkFlags(QStringLiteral("vwm0")).contains(QStringLiteral("UP")));
    QCOMPARE(netlinkErrno([&] { _netlink->setLinkUp(999999, true); }), ENODEV);
  }

  void mtu() {
    QCOMPARE(_netlink->mtu(_vwm0), 1500);
    _netlink->setMtu(_vwm0, 1420);
    QCOMPARE(_netlink->mtu(_vwm0), 1420);
    QString output;
    QVERIFY(ip({"-o", "link", "show", "dev", "vwm0"}, &output));
    QVERIFY2(output.contains(QStringLiteral(" mtu 1420 ")), qPrintable(output));
    QCOMPARE(_netlink->mtu(static_cast<int>(if_nametoindex("vwm1"))), 1500);
  }

  void mtuErrors() {
    QCOMPARE(netlinkErrno([&] { _netlink->setMtu(_vwm0, 40); }), EINVAL);
    QCOMPARE(_netlink->mtu(_vwm0), 1500);
    QCOMPARE(netlinkErrno([&] { _netlink->mtu(999999); }), ENODEV);
    QCOMPARE(netlinkErrno([&] { _netlink->setMtu(999999, 1400); }), ENODEV);
  }

  void addAddress() {
    const int vwm1 = static_cast<int>(if_nametoindex("vwm1"));
    _netlink->addAddress(vwm1, prefix("192.0.2.2/24"));
    _netlink->addAddress(vwm1, prefix("198.51.100.1/32"));
    _netlink->addAddress(vwm1, prefix("198.51.100.1/32"));  // again: no error, no second copy
    QString output;
    QVERIFY(ip({"-4", "-o", "address", "show", "dev", "vwm1"}, &output));
    QCOMPARE(output.count(QStringLiteral(" inet ")), 2);
    QVERIFY2(output.contains(QStringLiteral(" inet 192.0.2.2/24 ")), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral(" inet 198.51.100.1/32 ")), qPrintable(output));
    // The kernel's own subnet route proves the prefix length arrived.
    QVERIFY(ip({"-4", "route", "show", "dev", "vwm1"}, &output));
    QVERIFY2(output.contains(QStringLiteral("192.0.2.0/24 proto kernel")), qPrintable(output));
    QCOMPARE(netlinkErrno([&] { _netlink->addAddress(999999, prefix("203.0.113.1/24")); }), ENODEV);
  }

  void addAndDeleteRoute_data() {
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<bool>("withInterface");
    QTest::addColumn<quint32>("table");
    QTest::addColumn<quint32>("metric");
    QTest::addColumn<QString>("shown");
    QTest::newRow("gateway") << "198.51.100.0/24"
                             << "192.0.2.2" << true << 254u << 10u
                             << "198.51.100.0/24 via 192.0.2.2 dev vwm0 table main scope global "
                                "metric 10";
    QTest::newRow("gateway, interface found by the kernel")
        << "198.51.100.0/25"
        << "192.0.2.3" << false << 254u << 0u
        << "198.51.100.0/25 via 192.0.2.3 dev vwm0 table main scope global metric 0";
    QTest::newRow("on link") << "203.0.113.0/24"
                             << "" << true << 254u << 0u
                             << "203.0.113.0/24 via - dev vwm0 table main scope link metric 0";
    QTest::newRow("host route, table 100")
        << "203.0.113.7/32"
        << "" << true << 100u << 3u
        << "203.0.113.7/32 via - dev vwm0 table 100 scope link metric 3";
    QTest::newRow("table above 255")
        << "203.0.113.128/25"
        << "192.0.2.2" << true << 1000u << 5u
        << "203.0.113.128/25 via 192.0.2.2 dev vwm0 table 1000 scope global metric 5";
    QTest::newRow("default route, table 1000")
        << "0.0.0.0/0"
        << "192.0.2.2" << true << 1000u << 0u
        << "0.0.0.0/0 via 192.0.2.2 dev vwm0 table 1000 scope global metric 0";
  }
  void addAndDeleteRoute() {
    QFETCH(QString, destination);
    QFETCH(QString, gateway);
    QFETCH(bool, withInterface);
    QFETCH(quint32, table);
    QFETCH(quint32, metric);
    QFETCH(QString, shown);
    RtNetlink::Route route;
    route.destination = *Ipv4Prefix::parse(destination);
    route.gateway = gateway.isEmpty() ? 0 : *parseIpv4(gateway);
    route.interfaceIndex = withInterface ? _vwm0 : 0;
    route.table = table;
    route.metric = metric;

    _netlink->addRoute(route);
    QCOMPARE(engineRoutes(), QStringList{shown});
    RtNetlink::Route reported = route;
    reported.interfaceIndex = _vwm0;
    QVERIFY(_netlink->routes(table).contains(reported));

    QCOMPARE(netlinkErrno([&] { _netlink->addRoute(route); }), EEXIST);
    QCOMPARE(engineRoutes(), QStringList{shown});

    QVERIFY(_netlink->deleteRoute(route));
    QCOMPARE(engineRoutes(), QStringList());
    QVERIFY(!_netlink->deleteRoute(route));
  }

  // deleteRoute leaves alone a route that differs in anything it was given, above all another
  // program's route of the same destination.
  void deleteRouteMatches_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("other gateway") << "gateway";
    QTest::newRow("other interface") << "interface";
    QTest::newRow("other table") << "table";
    QTest::newRow("other metric") << "metric";
    QTest::newRow("other destination") << "destination";
    QTest::newRow("other prefix length") << "length";
  }
  void deleteRouteMatches() {
    QFETCH(QString, change);
    RtNetlink::Route route;
    route.destination = prefix("198.51.100.0/24");
    route.gateway = address("192.0.2.2");
    route.interfaceIndex = _vwm0;
    route.metric = 20;
    _netlink->addRoute(route);
    // The same destination from another program.
    QVERIFY(ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.2", "dev", "vwm0", "proto",
                "static", "metric", "21"}));

    RtNetlink::Route other = route;
    if (change == QLatin1String("gateway")) other.gateway = address("192.0.2.3");
    if (change == QLatin1String("interface")) other.interfaceIndex = int(if_nametoindex("vwm1"));
    if (change == QLatin1String("table")) other.table = 1000;
    if (change == QLatin1String("metric")) other.metric = 21;  // the other program's metric
    if (change == QLatin1String("destination")) other.destination = prefix("198.51.101.0/24");
    if (change == QLatin1String("length")) other.destination = prefix("198.51.100.0/25");
    QVERIFY(!_netlink->deleteRoute(other));

    QCOMPARE(engineRoutes().size(), 1);
    QString output;
    QVERIFY(ip({"-4", "route", "show", "proto", "static"}, &output));
    QVERIFY2(output.contains(QStringLiteral("198.51.100.0/24 via 192.0.2.2")), qPrintable(output));
    // Without a metric the engine's own route is the one removed, never the other program's.
    route.metric = 0;
    QVERIFY(_netlink->deleteRoute(route));
    QCOMPARE(engineRoutes(), QStringList());
    QVERIFY(ip({"-4", "route", "show", "proto", "static"}, &output));
    QVERIFY2(output.contains(QStringLiteral("198.51.100.0/24 via 192.0.2.2")), qPrintable(output));
  }

  void routesOfOneTable() {
    QVERIFY(ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.2", "proto", "static", "metric",
                "42"}));
    QVERIFY(ip({"route", "add", "203.0.113.0/24", "dev", "vwm0", "table", "1000"}));

    const QList<RtNetlink::Route> main = _netlink->routes();
    const RtNetlink::Route subnet{prefix("192.0.2.0/24"), 0, _vwm0, RTPROT_KERNEL, 254, 0};
    const RtNetlink::Route other{
        prefix("198.51.100.0/24"), address("192.0.2.2"), _vwm0, RTPROT_STATIC, 254, 42};
    QVERIFY(main.contains(subnet));
    QVERIFY(main.contains(other));
    QCOMPARE(main.size(), 2);  // neither table 1000's route nor the local table's

    const RtNetlink::Route custom{prefix("203.0.113.0/24"), 0, _vwm0, RTPROT_BOOT, 1000, 0};
    QCOMPARE(_netlink->routes(1000), QList<RtNetlink::Route>{custom});
    QCOMPARE(_netlink->routes(1001), QList<RtNetlink::Route>());
  }

  void defaultRoute() {
    QCOMPARE(_netlink->defaultRoute(), std::nullopt);

    RtNetlink::Route first;
    first.destination = prefix("0.0.0.0/0");
    first.gateway = address("192.0.2.2");
    first.interfaceIndex = _vwm0;
    first.metric = 300;
    _netlink->addRoute(first);
    QCOMPARE(_netlink->defaultRoute(), first);

    // Lower metrics elsewhere do not count: another table, a narrower route.
    RtNetlink::Route elsewhere = first;
    elsewhere.table = 1000;
    elsewhere.metric = 1;
    _netlink->addRoute(elsewhere);
    QVERIFY(ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.4", "metric", "2"}));
    QCOMPARE(_netlink->defaultRoute(), first);

    // Of two default routes the lower metric wins, whoever added it and in whatever order.
    QVERIFY(
        ip({"route", "add", "default", "via", "192.0.2.3", "proto", "static", "metric", "100"}));
    RtNetlink::Route lowest{
        prefix("0.0.0.0/0"), address("192.0.2.3"), _vwm0, RTPROT_STATIC, 254, 100};
    QCOMPARE(_netlink->defaultRoute(), lowest);
    RtNetlink::Route third = first;
    third.gateway = address("192.0.2.5");
    third.metric = 200;
    _netlink->addRoute(third);
    QCOMPARE(_netlink->defaultRoute(), lowest);

    QVERIFY(ip({"route", "delete", "default", "via", "192.0.2.3", "metric", "100"}));
    QCOMPARE(_netlink->defaultRoute(), third);
  }

  // Without the kernel module neither call can succeed; the failure is a NetlinkError and its text
  // never carries the private key.
  void kernelWireGuardFails_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("missing interface") << "vwmwg9";
    QTest::newRow("not a WireGuard interface") << "vwm0";
  }
  void kernelWireGuardFails() {
    QFETCH(QString, name);
    WireGuardSettings settings;
    settings.privateKey = QByteArray(32, '\x5a');
    for (int i = 0; i < 32; ++i) settings.privateKey[i] = char(0x40 + i * 3);
    settings.peerPublicKey = QByteArray(32, '\x11');
    settings.endpointAddress = address("203.0.113.5");
    settings.endpointPort = 51820;
    settings.allowedIps = {prefix("0.0.0.0/0"), prefix("198.51.100.0/24")};
    try {
      kernel_wireguard::configure(name, settings);
      QFAIL("configure succeeded");
    } catch (const NetlinkError& error) {
      QVERIFY(error.error() != 0);
      const QByteArray text = error.what();
      QVERIFY(text.contains(name.toUtf8()));
      QVERIFY(!text.contains(settings.privateKey.toBase64()));
      QVERIFY(!text.contains(settings.privateKey.toHex()));
      QVERIFY(!text.contains(settings.privateKey));
    }
    QVERIFY(netlinkErrno([&] { kernel_wireguard::lastHandshake(name); }) != 0);
  }

 private:
  netns::Namespaces* _namespace;
  std::optional<RtNetlink> _netlink;
  int _vwm0 = 0;
};

int main(int argc, char** argv) {
  // Before QCoreApplication and QTest, while this is the only thread: every thread and child of
  // the test then lives in the test's own namespace, never the machine's.
  netns::Namespaces testNamespace({"vwmtest"});
  if (!testNamespace.create() || !testNamespace.enter(0))
    return netns::cannotRun(argv[0], testNamespace.problem());
  QCoreApplication app(argc, argv);
  TstNetlink test(&testNamespace);
  return QTest::qExec(&test, argc, argv);
}

#include "tst_netlink.moc"
