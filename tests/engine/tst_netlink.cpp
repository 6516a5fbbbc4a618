/*
 * Tests a netlink client, its change monitor and a WireGuard setup call against the running
 * kernel, inside a network namespace that main() enters before it makes any Qt object. Many of the
 * tests change something through the client and read it back with the ip program or the C library,
 * or the other way round, so that a mistake made alike in writing and reading still shows. init()
 * builds a fresh veth pair for each test that needs one, and cleanup() deletes it and then fails
 * the test if engine routes or rules outlived it. The helpers turn ip's output and the client's
 * structures into fixed one-line texts, which the data tables spell out in full.
 */
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/linux/ipv4.h"
#include "engine/linux/kernel_wireguard.h"
#include "engine/linux/netlink.h"
#include "engine/linux/netlink_monitor.h"
#include "support/netns.h"

namespace {

using Route = RtNetlink::Route;
using Rule = RtNetlink::Rule;

// The errno of the NetlinkError the call throws; 0 when it throws none.
template <typename Call>
int netlinkErrno(Call&& call) {
  try {
    // Exceptions of other types pass through and end the test, so a caller never takes one for an
    // errno.
    call();
  } catch (const NetlinkError& error) {
    // An error that carries code 0 becomes -1, so that it can't be mistaken for a call that threw
    // nothing.
    return error.error() != 0 ? error.error() : -1;
  }
  return 0;
}

// For texts written in the tests, which must parse: the value is taken without a check. The same
// goes for prefix() below.
IpAddress address(const QString& text) {
  return IpAddress::parse(text).value();
}

IpPrefix prefix(const QString& text) {
  return IpPrefix::parse(text).value();
}

int family(const QString& text) {
  return text.contains(QLatin1Char(':')) ? AF_INET6 : AF_INET;
}

// Runs ip in the test's namespace (a child inherits the namespace of the thread that starts it).
bool ip(const QStringList& arguments, QString* output = nullptr) {
  QProcess process;
  process.start(QStringLiteral("ip"), arguments);
  // The -1 waits without a time limit. The result is also false when ip could not be started at
  // all.
  if (!process.waitForFinished(-1)) return false;
  // Filled before the exit code is looked at, so a caller must check the result before it trusts
  // the text.
  if (output) *output = QString::fromUtf8(process.readAllStandardOutput());
  // The exit code means something only after a normal exit, so the status is tested first.
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    qWarning("ip %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
             process.readAllStandardError().constData());
    return false;
  }
  return true;
}

// One command line of ip's words.
bool ip(const QString& words) {
  // Splits at every single space: a word can't hold a space itself, and two spaces in a row would
  // hand ip an empty argument.
  return ip(words.split(QLatin1Char(' ')));
}

// The routes of protocol 151 in every table of both families as "[type ]destination via gateway
// dev name table t scope s metric m", the missing fields filled with ip's defaults, sorted.
QStringList engineRoutes() {
  QStringList lines;
  for (const char* version : {"-4", "-6"}) {
    QString output;
    // A failed call gives a line that no expected list holds. An empty list would read as "no
    // routes left" and let checks for that pass.
    if (!ip({version, "route", "show", "table", "all", "proto", "151"}, &output))
      return {QStringLiteral("ip route failed")};
    for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      // ip pads its lines with extra and trailing spaces. They are squeezed out first because the
      // fields below are found by counting words.
      QStringList words = line.simplified().split(QLatin1Char(' '));
      // ip writes the type in front of the destination for routes that are not unicast. Taking it
      // off the list leaves the destination as word 0 in both cases.
      const QString type =
          QStringList{"unreachable", "blackhole", "throw", "prohibit"}.contains(words.value(0))
              ? words.takeFirst() + QLatin1Char(' ')
              : QString();
      QString destination = words.value(0);
      const bool v6 = QByteArray(version) == "-6";
      if (destination == QLatin1String("default"))
        destination = v6 ? QStringLiteral("::/0") : QStringLiteral("0.0.0.0/0");
      if (!destination.contains(QLatin1Char('/')))
        destination += v6 ? QStringLiteral("/128") : QStringLiteral("/32");
      QHash<QString, QString> fields{
          {"via", "-"}, {"dev", "-"}, {"table", "main"}, {"scope", "global"}, {"metric", "0"}};
      for (qsizetype i = 1; i + 1 < words.size(); i += 2) fields[words[i]] = words[i + 1];
      lines.append(QStringLiteral("%1%2 via %3 dev %4 table %5 scope %6 metric %7")
                       .arg(type, destination, fields["via"], fields["dev"], fields["table"],
                            fields["scope"], fields["metric"]));
    }
  }
  // The list holds IPv4 routes first and then IPv6 ones, in ip's order. Sorting makes a comparison
  // independent of both.
  lines.sort();
  return lines;
}

// The lines of `ip rule show` of the family, or only those of protocol 151.
QStringList shownRules(int family, bool engineOnly = true) {
  // Lines keep ip's order, which is by priority; rulesReportTheirProtocol() compares the whole
  // list and depends on it. As in engineRoutes(), a failed call gives a line that matches no
  // expectation.
  QString output;
  if (!ip({family == AF_INET6 ? "-6" : "-4", "rule", "show"}, &output))
    return {QStringLiteral("ip rule failed")};
  QStringList lines;
  for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // The protocol must be the last thing on the line as ip printed it, since the test runs before
    // the trimming.
    if (!engineOnly || line.endsWith(QLatin1String(" proto 151"))) lines.append(line.trimmed());
  }
  return lines;
}

// Keeps the order of the given list, so that the result can be compared with rules written in
// order of priority.
QList<Rule> engineRules(const QList<Rule>& rules) {
  QList<Rule> own;
  for (const Rule& rule : rules) {
    if (rule.protocol == kEngineRouteProtocol) own.append(rule);
  }
  return own;
}

// The flags between <> in `ip -o link show`.
QStringList linkFlags(const QString& name) {
  // An interface that ip can't show gives an empty list.
  QString output;
  if (!ip({"-o", "link", "show", "dev", name}, &output)) return {};
  const qsizetype open = output.indexOf(QLatin1Char('<'));
  // Without a '<' the search starts from -1, which Qt takes as the last character; the next line
  // rejects either mark missing.
  const qsizetype close = output.indexOf(QLatin1Char('>'), open);
  if (open < 0 || close < 0) return {};
  // For "<BROADCAST,MULTICAST,UP,LOWER_UP>" the part between the marks is split into whole words,
  // so a search for "UP" is not satisfied by "LOWER_UP".
  return output.mid(open + 1, close - open - 1).split(QLatin1Char(','));
}

// The operational state, unlike the UP flag of linkFlags(), also needs a carrier. A veth end has
// one only while its peer is up too.
bool operationallyUp(const QString& name) {
  QString output;
  return ip({"-o", "link", "show", "dev", name}, &output) && output.contains(" state UP ");
}

// Index 0, which stands for no interface, and an index that nothing has any more both give "-".
// IF_NAMESIZE counts the terminating null, so any name fits.
QString linkName(int index) {
  char name[IF_NAMESIZE] = {};
  return index && if_indextoname(unsigned(index), name) ? QString::fromLatin1(name)
                                                        : QStringLiteral("-");
}

QString typeText(Route::Type type) {
  switch (type) {
    case Route::Type::unicast:
      return QStringLiteral("unicast");
    case Route::Type::unreachable:
      return QStringLiteral("unreachable");
    case Route::Type::blackhole:
      return QStringLiteral("blackhole");
    case Route::Type::throwRoute:
      return QStringLiteral("throw");
  }
  // Reached only by a value without a case above. A new enumerator of Route::Type needs its own
  // case, or describe() prints it with an empty type.
  return QString();
}

// A route as reported, its interface by name: "type destination via gateway dev name proto p
// table t metric m".
QString describe(const Route& route) {
  // The first arg() call fills %1 to %4 in one go; each later one fills the lowest marker still
  // left, so protocol, table and metric must follow in this order.
  return QStringLiteral("%1 %2 via %3 dev %4 proto %5 table %6 metric %7")
      .arg(typeText(route.type), route.destination.toString(),
           route.gateway.isNull() ? QStringLiteral("-") : route.gateway.toString(),
           linkName(route.interfaceIndex))
      .arg(route.protocol)
      .arg(route.table)
      .arg(route.metric);
}

// Sorted as text, so expected lists have to be written in that order too: "2001:db8:7::/48" comes
// before "2001:db8::/64", because '7' sorts before ':'.
QStringList describe(const QList<Route>& routes) {
  QStringList lines;
  for (const Route& route : routes) lines.append(describe(route));
  lines.sort();
  return lines;
}

// Whether a UDP socket binds to the address: the kernel has it, ready for use (an IPv6 address in
// duplicate address detection is not).
bool canBind(const IpAddress& address) {
  const int fd = ::socket(address.isV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Zeroed, so the port is 0 and the kernel picks a free one. Another socket's port can't make
  // bind() fail then, which leaves the address as the thing being tested.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.isV4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    // Copied as they are, so bytes() has to give network byte order, the order sin_addr is kept
    // in.
    std::memcpy(&v4->sin_addr, address.bytes().data(), 4);
    length = sizeof(*v4);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, address.bytes().data(), 16);
    length = sizeof(*v6);
  }
  // The result is kept in a variable because the socket must be closed whether or not it was
  // bound.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

// Failure messages: found by QTest through argument-dependent lookup.
char* toString(const RtNetlink::Route& route) {
  // QTest frees the text with delete[], so it has to come from qstrdup() and not point into the
  // temporary QString.
  return qstrdup(qPrintable(describe(route)));
}
// For comparisons of defaultRoute() with std::nullopt. The template argument of an optional takes
// part in argument-dependent lookup, so this overload is found although optional itself belongs to
// std.
char* toString(const std::optional<RtNetlink::Route>& route) {
  return route ? toString(*route) : qstrdup("none");
}
char* toString(const RtNetlink::Rule& rule) {
  // Mark and mask are printed in hexadecimal without padding, the way ip shows them, so a failure
  // message can be held against the output of ip rule.
  const QString text =
      QStringLiteral(
          "family %1 priority %2 %3fwmark 0x%4/0x%5 to %6 lookup %7 suppress %8 proto %9")
          .arg(rule.family)
          .arg(rule.priority)
          .arg(rule.invert ? QStringLiteral("not ") : QString())
          .arg(rule.fwmark, 0, 16)
          .arg(rule.fwmask, 0, 16)
          .arg(rule.destination ? rule.destination->toString() : QStringLiteral("-"))
          .arg(rule.table)
          .arg(rule.suppressPrefixLength)
          .arg(rule.protocol);
  return qstrdup(qPrintable(text));
}
char* toString(const RtNetlink::Address& entry) {
  return qstrdup(
      qPrintable(linkName(entry.interfaceIndex) + QLatin1Char(' ') + entry.prefix.toString()));
}

// QTest calls the private slots by name: initTestCase() once, then init(), the test and cleanup()
// for each data row, and cleanupTestCase() at the end. A slot ending in _data supplies the rows
// for the test it is named after. Any other private slot added here becomes a test, so helpers
// belong outside that section.
class TstNetlink : public QObject {
  Q_OBJECT

 public:
  explicit TstNetlink(netns::Namespaces* testNamespace) : _namespace(testNamespace) {}

 private slots:
  void initTestCase() {
    // Never run against the machine's own network.
    QVERIFY(_namespace->isCurrent(0));
    // New links get no IPv6 link-local address, whose duplicate detection would change addresses
    // and routes a second later, in the middle of another test.
    QFile mode(QStringLiteral("/proc/sys/net/ipv6/conf/default/addr_gen_mode"));
    // The "default" entry is what devices created later start from, so it has to be written before
    // init() makes the first link. It belongs to the namespace and changes nothing outside it.
    QVERIFY(mode.open(QIODevice::WriteOnly));
    QVERIFY(mode.write("1\n") == 2);
    // QFile buffers what is written, so the value reaches the kernel by this call at the latest.
    mode.close();
    // Built here and not together with the test object, so that the namespace has been checked
    // first: a socket stays in the namespace it was opened in.
    _netlink.emplace();
  }

  void cleanupTestCase() {
    // The client goes before the namespace it works in is removed.
    _netlink.reset();
    _namespace->remove();
  }

  // A veth pair vwm0/vwm1, both up, 192.0.2.1/24 on vwm0: a fresh start for every test.
  void init() {
    // Tests whose names begin with "ipv4" work on text and need no links; cleanup() skips them by
    // the same prefix. A test that needs the veth pair must not be named that way.
    if (QByteArray(QTest::currentTestFunction()).startsWith("ipv4")) return;
    // Checked again for each test, before anything is changed.
    QVERIFY(_namespace->isCurrent(0));
    QVERIFY(ip({"link", "add", "vwm0", "type", "veth", "peer", "name", "vwm1"}));
    // Both ends have to be set up before either one has a carrier.
    QVERIFY(ip({"link", "set", "vwm0", "up"}));
    QVERIFY(ip({"link", "set", "vwm1", "up"}));
    QVERIFY(ip({"address", "add", "192.0.2.1/24", "dev", "vwm0"}));
    // Each test gets a newly made pair with indexes of its own, so they are read again every time.
    _vwm0 = static_cast<int>(if_nametoindex("vwm0"));
    _vwm1 = static_cast<int>(if_nametoindex("vwm1"));
    QVERIFY(_vwm0 > 0 && _vwm1 > 0);
  }

  // Deleting the links takes their addresses and routes (every table's) with them. Routes that
  // only refuse (IPv6 puts them on lo) and rules stay: a test deletes its own, and what a failed
  // one left goes here, so that it fails alone.
  void cleanup() {
    if (QByteArray(QTest::currentTestFunction()).startsWith("ipv4")) return;
    // vwm1 needs no entry, since deleting one end of a veth pair deletes the other.
    for (const char* name : {"vwm0", "vwm2", "vwmwg0", "vwmdummy0"}) {
      // Asking first spares the log a warning from ip for each link the test never made.
      if (if_nametoindex(name) != 0) ip({"link", "delete", name});
    }
    // Read after the links are gone, so routes that went with them don't count, and before the
    // flush, which would hide what was left.
    const QStringList routesLeft = engineRoutes();
    QStringList rulesLeft;
    for (const char* version : {"-4", "-6"})
      ip({version, "route", "flush", "table", "all", "proto", "151"});
    for (const int family : {AF_INET, AF_INET6}) {
      // The lines are a list made before the loop starts, so deleting rules on the way doesn't
      // disturb it.
      for (const QString& line : shownRules(family)) {
        rulesLeft.append(line);
        // The priority is the part before the first colon: "32765:\tnot from all ..." gives 32765.
        // Naming the protocol as well spares a foreign rule of the same priority.
        ip({family == AF_INET6 ? "-6" : "-4", "rule", "delete", "priority",
            line.section(QLatin1Char(':'), 0, 0), "proto", "151"});
      }
    }
    // The comparisons come last because a failing QCOMPARE returns at once, and the clearing up
    // has to be finished by then.
    QCOMPARE(routesLeft, QStringList());
    QCOMPARE(rulesLeft, QStringList());
  }

  void ipv4PrefixParse_data() {
    QTest::addColumn<QString>("text");
    // Whether an address without a slash is accepted and taken as a /32.
    QTest::addColumn<bool>("allowBare");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("length");
    QTest::newRow("block") << "192.0.2.0/24" << false << true << "192.0.2.0" << 24;
    // Parsing keeps the bits beyond the prefix length; clearing them is the work of network(),
    // tested below.
    QTest::newRow("host bits kept") << "198.51.100.77/24" << false << true << "198.51.100.77" << 24;
    QTest::newRow("everything") << "0.0.0.0/0" << false << true << "0.0.0.0" << 0;
    QTest::newRow("top address") << "255.255.255.255/32" << false << true << "255.255.255.255"
                                 << 32;
    QTest::newRow("bare allowed") << "203.0.113.9" << true << true << "203.0.113.9" << 32;
    QTest::newRow("bare refused") << "203.0.113.9" << false << false << "" << 0;
    QTest::newRow("length 33") << "192.0.2.0/33" << false << false << "" << 0;
    QTest::newRow("negative length") << "192.0.2.0/-1" << false << false << "" << 0;
    // QString's own number conversion accepts a leading plus sign, so a parser that relied on it
    // alone would let this through as 8.
    QTest::newRow("signed length") << "192.0.2.0/+8" << false << false << "" << 0;
    QTest::newRow("empty length") << "192.0.2.0/" << false << false << "" << 0;
    QTest::newRow("two slashes") << "192.0.2.0/24/8" << false << false << "" << 0;
    // Refused even where a bare address is allowed: leaving out the length is one thing, leaving
    // out the address another.
    QTest::newRow("no address") << "/24" << true << false << "" << 0;
    QTest::newRow("three parts") << "192.0.2/24" << false << false << "" << 0;
    QTest::newRow("five parts") << "192.0.2.0.1/24" << false << false << "" << 0;
    QTest::newRow("octet 256") << "192.0.256.0/24" << false << false << "" << 0;
    // Some readers, inet_aton() among them, take a leading zero as octal. Refusing it leaves one
    // meaning for each text.
    QTest::newRow("octal-looking octet") << "192.0.02.0/24" << false << false << "" << 0;
    QTest::newRow("space") << "192.0.2.0 /24" << false << false << "" << 0;
    QTest::newRow("empty octet") << "192..2.0/24" << false << false << "" << 0;
    // U+0662 counts as a digit for QChar::isDigit(), so a check made with that function would
    // accept it.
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
    // A refused text has no address or length to compare.
    if (!valid) return;
    QFETCH(QString, address);
    QFETCH(int, length);
    QCOMPARE(ipv4Text(parsed->address), address);
    QCOMPARE(parsed->length, length);
    // Only a text with a slash can come back unchanged; for a bare one the length has been filled
    // in.
    if (text.contains(QLatin1Char('/'))) QCOMPARE(parsed->toString(), text);
  }

  void ipv4PrefixNetwork_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("network");
    QTest::newRow("/24") << "198.51.100.77/24"
                         << "198.51.100.0/24";
    // 200 is 128 + 72, and a /25 keeps just the top bit of the last octet, so 128 remains.
    QTest::newRow("/25") << "203.0.113.200/25"
                         << "203.0.113.128/25";
    QTest::newRow("/32") << "192.0.2.7/32"
                         << "192.0.2.7/32";
    // Worth its own row: shifting a 32-bit value by 32 is undefined in C++, so a mask for length 0
    // can't be made by a plain shift.
    QTest::newRow("/0") << "203.0.113.7/0"
                        << "0.0.0.0/0";
    // 203 is 128 + 75; a single kept bit leaves 128.0.0.0.
    QTest::newRow("/1") << "203.0.113.7/1"
                        << "128.0.0.0/1";
  }
  void ipv4PrefixNetwork() {
    QFETCH(QString, text);
    QFETCH(QString, network);
    // The parsed prefix is used without a check, so each row's text must be valid.
    QCOMPARE(Ipv4Prefix::parse(text)->network().toString(), network);
  }

  void linkIndex_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("present");
    QTest::newRow("veth") << "vwm1" << true;
    QTest::newRow("loopback") << "lo" << true;
    QTest::newRow("absent") << "vwmabsent" << false;
    // Nineteen characters, where an interface name holds at most fifteen. The answer must be 0
    // like that for an absent name, not an error.
    QTest::newRow("longer than any name") << "vwm0123456789abcdef" << false;
    QTest::newRow("empty") << "" << false;
  }
  void linkIndex() {
    QFETCH(QString, name);
    QFETCH(bool, present);
    // The C library's answer comes by another way than the client's.
    const int expected = present ? static_cast<int>(if_nametoindex(qPrintable(name))) : 0;
    // Without this, a present name that the C library failed to find would be expected as 0, and a
    // client that failed too would pass.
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
      // A link left by a failure before this point is deleted by name in cleanup(), so a new row's
      // name has to be listed there.
      QVERIFY(_netlink->deleteLink(name));
    } else {
      QCOMPARE(error, EOPNOTSUPP);
    }
    // Holds on both paths: the link was removed, or the refused request made none.
    QCOMPARE(_netlink->linkIndex(name), 0);
  }

  void createLinkErrors_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    QTest::newRow("unknown kind") << "vwm2"
                                  << "vwmnosuchkind" << int(EOPNOTSUPP);
    // init() has already made vwm0, so even a kind the kernel knows is refused.
    QTest::newRow("name taken") << "vwm0"
                                << "veth" << int(EEXIST);
  }
  void createLinkErrors() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(int, error);
    QCOMPARE(netlinkErrno([&] { _netlink->createLink(name, kind); }), error);
    // A refused request must not leave a half-made link behind.
    QCOMPARE(_netlink->linkIndex(QStringLiteral("vwm2")), 0);
  }

  void createAndDeleteLink() {
    // Only one name is given; the kernel makes the peer and names it itself.
    _netlink->createLink(QStringLiteral("vwm2"), QStringLiteral("veth"));
    const int index = _netlink->linkIndex(QStringLiteral("vwm2"));
    QCOMPARE(index, static_cast<int>(if_nametoindex("vwm2")));
    QVERIFY(index > 0);
    QVERIFY(_netlink->deleteLink(QStringLiteral("vwm2")));
    QCOMPARE(if_nametoindex("vwm2"), 0u);
    // Deleting what is already gone is reported by false, not by an exception.
    QVERIFY(!_netlink->deleteLink(QStringLiteral("vwm2")));
  }

  void deleteLink_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("present");
    QTest::newRow("present") << "vwm0" << true;
    QTest::newRow("absent") << "vwmabsent" << false;
    // The kernel allows no slash in a name. Such a link can't exist, so the call answers false as
    // for an absent one.
    QTest::newRow("invalid name") << "vwm/0" << false;
  }
  void deleteLink() {
    QFETCH(QString, name);
    QFETCH(bool, present);
    QCOMPARE(_netlink->deleteLink(name), present);
    // True of every row: the link was deleted, or there never was one of that name.
    QCOMPARE(if_nametoindex(qPrintable(name)), 0u);
    // The veth peer goes with it, and nothing else does.
    QCOMPARE(if_nametoindex("vwm1") == 0, present);
  }

  void setLinkUp() {
    _netlink->setLinkUp(_vwm0, false);
    QVERIFY(!linkFlags(QStringLiteral("vwm0")).contains(QStringLiteral("UP")));
    // The peer loses its carrier but not its UP flag, which says how the link was set and not
    // whether it works.
    QVERIFY(linkFlags(QStringLiteral("vwm1")).contains(QStringLiteral("UP")));
    _netlink->setLinkUp(_vwm0, true);
    QVERIFY(linkFlags(QStringLiteral("vwm0")).contains(QStringLiteral("UP")));
    _netlink->setLinkUp(_vwm0, true);  // already up
    QVERIFY(linkFlags(QStringLiteral("vwm0")).contains(QStringLiteral("UP")));
    // 999999 is used throughout as an index that no interface in this small namespace has.
    QCOMPARE(netlinkErrno([&] { _netlink->setLinkUp(999999, true); }), ENODEV);
  }

  void mtu() {
    // The usual Ethernet value, which a new veth starts with.
    QCOMPARE(_netlink->mtu(_vwm0), 1500);
    _netlink->setMtu(_vwm0, 1420);
    QCOMPARE(_netlink->mtu(_vwm0), 1420);
    QString output;
    QVERIFY(ip({"-o", "link", "show", "dev", "vwm0"}, &output));
    QVERIFY2(output.contains(QStringLiteral(" mtu 1420 ")), qPrintable(output));
    // Each end of the pair has an MTU of its own.
    QCOMPARE(_netlink->mtu(static_cast<int>(if_nametoindex("vwm1"))), 1500);
  }

  void mtuErrors() {
    // 40 is below 68, the least that an Ethernet-type device takes.
    QCOMPARE(netlinkErrno([&] { _netlink->setMtu(_vwm0, 40); }), EINVAL);
    QCOMPARE(_netlink->mtu(_vwm0), 1500);
    QCOMPARE(netlinkErrno([&] { _netlink->mtu(999999); }), ENODEV);
    QCOMPARE(netlinkErrno([&] { _netlink->setMtu(999999, 1400); }), ENODEV);
  }

  void links() {
    // One link down, so that both values of the up flag occur in the list.
    QVERIFY(ip({"link", "set", "vwm1", "down"}));
    QList<RtNetlink::Link> expected;
    if (struct if_nameindex* interfaces = if_nameindex()) {
      // The array ends with an entry whose index is 0. Had if_nameindex() failed, the list would
      // stay empty and the size check below would catch it.
      for (struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
        const QString name = QString::fromLatin1(entry->if_name);
        expected.append(
            {int(entry->if_index), name, linkFlags(name).contains(QStringLiteral("UP"))});
      }
      if_freenameindex(interfaces);
    }
    // A fixed count, so the comparison can't pass on two lists that are both empty.
    QCOMPARE(expected.size(), 3);  // lo, vwm0, vwm1
    const QList<RtNetlink::Link> found = _netlink->links();
    QCOMPARE(found.size(), expected.size());
    // Looked up one by one because the two lists need not be in the same order; the equal sizes
    // rule out extra entries.
    for (const RtNetlink::Link& link : expected)
      QVERIFY2(found.contains(link), qPrintable(link.name));
    QVERIFY(found.contains(RtNetlink::Link{_vwm0, QStringLiteral("vwm0"), true}));
    QVERIFY(found.contains(RtNetlink::Link{_vwm1, QStringLiteral("vwm1"), false}));
  }

  // Datagrams out of vwm0 to a neighbour that vwm1 receives (and the stack then drops).
  void linkStatistics() {
    // With a permanent neighbour entry the kernel needs no ARP answer, which would never come, and
    // sends each datagram at once. The MAC address is made up, so vwm1's stack takes the frames
    // for someone else's.
    QVERIFY(ip("neigh add 192.0.2.99 lladdr 02:00:00:00:00:99 dev vwm0 nud permanent"));
    // The counters don't start at 0, as bringing the links up may already have sent packets. Only
    // differences are compared.
    const RtNetlink::LinkStatistics before0 = _netlink->linkStatistics(_vwm0);
    const RtNetlink::LinkStatistics before1 = _netlink->linkStatistics(_vwm1);
    constexpr int kDatagrams = 20;
    constexpr int kPayload = 200;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    // toV4() gives host byte order, unlike bytes() in canBind(), so it is converted here.
    to.sin_addr.s_addr = htonl(address(QStringLiteral("192.0.2.99")).toV4());
    const QByteArray payload(kPayload, 'x');
    int sent = 0;
    for (int i = 0; i < kDatagrams; ++i) {
      if (::sendto(fd, payload.constData(), size_t(payload.size()), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == kPayload)
        ++sent;
    }
    ::close(fd);
    QCOMPARE(sent, kDatagrams);
    const RtNetlink::LinkStatistics after0 = _netlink->linkStatistics(_vwm0);
    const RtNetlink::LinkStatistics after1 = _netlink->linkStatistics(_vwm1);
    // Ethernet, IP and UDP headers come on top; IPv6 may send a little of its own.
    QVERIFY(after0.txPackets - before0.txPackets >= quint64(kDatagrams));
    // 28 bytes are 20 of IPv4 header and 8 of UDP header, so at least 20 * 228 = 4560 bytes are
    // due even before the Ethernet headers.
    QVERIFY(after0.txBytes - before0.txBytes >= quint64(kDatagrams * (kPayload + 28)));
    QVERIFY(after1.rxPackets - before1.rxPackets >= quint64(kDatagrams));
    QVERIFY(after1.rxBytes - before1.rxBytes >= quint64(kDatagrams * (kPayload + 28)));
    // Nothing came back.
    QVERIFY(after0.rxPackets - before0.rxPackets < quint64(kDatagrams));
    QCOMPARE(netlinkErrno([&] { _netlink->linkStatistics(999999); }), ENODEV);
  }

  void addAddress() {
    _netlink->addAddress(_vwm1, prefix("192.0.2.2/24"));
    _netlink->addAddress(_vwm1, prefix("198.51.100.1/32"));
    _netlink->addAddress(_vwm1, prefix("198.51.100.1/32"));  // again: no error, no second copy
    QString output;
    QVERIFY(ip({"-4", "-o", "address", "show", "dev", "vwm1"}, &output));
    // Three calls, two addresses: the repeated one must not show up again.
    QCOMPARE(output.count(QStringLiteral(" inet ")), 2);
    QVERIFY2(output.contains(QStringLiteral(" inet 192.0.2.2/24 ")), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral(" inet 198.51.100.1/32 ")), qPrintable(output));
    // The kernel's own subnet route proves the prefix length arrived.
    QVERIFY(ip({"-4", "route", "show", "dev", "vwm1"}, &output));
    QVERIFY2(output.contains(QStringLiteral("192.0.2.0/24 proto kernel")), qPrintable(output));
    QCOMPARE(netlinkErrno([&] { _netlink->addAddress(999999, prefix("203.0.113.1/24")); }), ENODEV);
  }

  void addListDeleteAddress_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shown");   // in `ip -o address show dev vwm1`
    QTest::addColumn<QString>("subnet");  // the kernel's route for it, in `ip route show dev vwm1`
    QTest::newRow("IPv4 /24") << "198.51.100.7/24"
                              << " inet 198.51.100.7/24 "
                              << "198.51.100.0/24 proto kernel";
    // A /32 has no subnet, so the kernel adds no route of that kind; the empty text makes the test
    // skip the check.
    QTest::newRow("IPv4 /32") << "203.0.113.9/32"
                              << " inet 203.0.113.9/32 "
                              << "";
    // "nodad" says the address was added with duplicate address detection turned off, which is
    // what makes it usable immediately.
    QTest::newRow("IPv6 /64") << "2001:db8:1::7/64"
                              << " inet6 2001:db8:1::7/64 scope global nodad "
                              << "2001:db8:1::/64 proto kernel";
    // Unlike an IPv4 /32, an IPv6 /128 does get a route, and ip shows it without the length.
    QTest::newRow("IPv6 /128") << "fd00:77::10/128"
                               << " inet6 fd00:77::10/128 scope global nodad "
                               << "fd00:77::10 proto kernel";
  }
  void addListDeleteAddress() {
    QFETCH(QString, address);
    QFETCH(QString, shown);
    QFETCH(QString, subnet);
    const IpPrefix added = prefix(address);
    const char* version = added.isV6() ? "-6" : "-4";
    // Shows that the later success of canBind() is the doing of addAddress().
    QVERIFY(!canBind(added.address));
    _netlink->addAddress(_vwm1, added);
    // At once, without waiting for duplicate address detection.
    QVERIFY(canBind(added.address));
    QString output;
    QVERIFY(ip({version, "-o", "address", "show", "dev", "vwm1"}, &output));
    QVERIFY2(output.contains(shown), qPrintable(output));
    QVERIFY2(!output.contains(QStringLiteral("tentative")), qPrintable(output));
    if (!subnet.isEmpty()) {
      QVERIFY(ip({version, "route", "show", "dev", "vwm1"}, &output));
      QVERIFY2(output.contains(subnet), qPrintable(output));
    }
    const RtNetlink::Address entry{_vwm1, added};
    const int other = added.isV6() ? AF_INET : AF_INET6;
    // The listing must hold the address under its own family and, in the next line, not under the
    // other one.
    QVERIFY(_netlink->addresses(family(address)).contains(entry));
    QVERIFY(!_netlink->addresses(other).contains(entry));
    if (added.isV4())  // what init() set up, by ip
      QVERIFY(_netlink->addresses(AF_INET).contains({_vwm0, prefix("192.0.2.1/24")}));

    // Only the very address and prefix length goes.
    QVERIFY(!_netlink->deleteAddress(_vwm0, added));
    // The same address with a length one shorter, /23 for a /24 or /127 for a /128, names
    // something else and must not match.
    QVERIFY(!_netlink->deleteAddress(_vwm1, IpPrefix{added.address, added.length - 1}));
    QVERIFY(_netlink->addresses(family(address)).contains(entry));
    QVERIFY(_netlink->deleteAddress(_vwm1, added));
    QVERIFY(!_netlink->addresses(family(address)).contains(entry));
    QVERIFY(ip({version, "-o", "address", "show", "dev", "vwm1"}, &output));
    QVERIFY2(!output.contains(shown), qPrintable(output));
    QVERIFY(!canBind(added.address));
    QVERIFY(!_netlink->deleteAddress(_vwm1, added));
    // An interface that doesn't exist is an error, while an address absent from an existing
    // interface gives false, as above.
    QCOMPARE(netlinkErrno([&] { _netlink->deleteAddress(999999, added); }), ENODEV);
  }

  void familiesAreChecked() {
    QCOMPARE(netlinkErrno([&] { _netlink->addresses(AF_UNSPEC); }), EAFNOSUPPORT);
    QCOMPARE(netlinkErrno([&] { _netlink->routes(AF_PACKET); }), EAFNOSUPPORT);
    QCOMPARE(netlinkErrno([&] { _netlink->rules(AF_UNSPEC); }), EAFNOSUPPORT);
    // A gateway of the other family, an empty destination, a prefix longer than the family's.
    Route route;
    // A route has no family field to set here; the destination decides it, and the gateway has to
    // agree.
    route.destination = prefix("198.51.100.0/24");
    route.gateway = address("2001:db8::2");
    QCOMPARE(netlinkErrno([&] { _netlink->addRoute(route); }), EINVAL);
    route.gateway = IpAddress();
    route.destination = IpPrefix();
    QCOMPARE(netlinkErrno([&] { _netlink->addRoute(route); }), EINVAL);
    QCOMPARE(netlinkErrno([&] {
               // Built from its parts and not parsed, so the client's own length check is what has
               // to stop it.
               _netlink->addAddress(_vwm0, {address("192.0.2.9"), 33});
             }),
             EINVAL);
    Rule rule;
    rule.table = 1000;
    rule.destination = prefix("2001:db8::/32");  // an IPv6 block in an IPv4 rule
    QCOMPARE(netlinkErrno([&] { _netlink->addRule(rule); }), EINVAL);
    rule.destination.reset();
    // Table 0 means "unspecified" to the kernel, so a rule must name a real one.
    rule.table = 0;
    QCOMPARE(netlinkErrno([&] { _netlink->addRule(rule); }), EINVAL);
    // A refused call must not have changed anything on the way.
    QCOMPARE(engineRoutes(), QStringList());
    QCOMPARE(shownRules(AF_INET), QStringList());
  }

  void addAndDeleteRoute_data() {
    QTest::addColumn<QString>("type");  // unicast, unreachable, blackhole or throw
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<bool>("withInterface");
    QTest::addColumn<quint32>("table");
    QTest::addColumn<quint32>("metric");
    QTest::addColumn<QString>("shown");     // as engineRoutes() gives it
    QTest::addColumn<QString>("reported");  // as describe() gives what routes() reports
    QTest::newRow("gateway")
        << "unicast"
        << "198.51.100.0/24"
        << "192.0.2.2" << true << 254u << 10u
        << "198.51.100.0/24 via 192.0.2.2 dev vwm0 table main scope global metric 10"
        << "unicast 198.51.100.0/24 via 192.0.2.2 dev vwm0 proto 151 table 254 metric 10";
    QTest::newRow("gateway, interface found by the kernel")
        << "unicast"
        << "198.51.100.0/25"
        << "192.0.2.3" << false << 254u << 0u
        << "198.51.100.0/25 via 192.0.2.3 dev vwm0 table main scope global metric 0"
        << "unicast 198.51.100.0/25 via 192.0.2.3 dev vwm0 proto 151 table 254 metric 0";
    // Without a gateway an IPv4 route has link scope. IPv6 makes no such difference, so its
    // on-link row below reads "global".
    QTest::newRow("on link")
        << "unicast"
        << "203.0.113.0/24"
        << "" << true << 254u << 0u
        << "203.0.113.0/24 via - dev vwm0 table main scope link metric 0"
        << "unicast 203.0.113.0/24 via - dev vwm0 proto 151 table 254 metric 0";
    QTest::newRow("host route, table 100")
        << "unicast"
        << "203.0.113.7/32"
        << "" << true << 100u << 3u << "203.0.113.7/32 via - dev vwm0 table 100 scope link metric 3"
        << "unicast 203.0.113.7/32 via - dev vwm0 proto 151 table 100 metric 3";
    // The table field of the kernel's route message is one byte wide. A number such as 1000 has to
    // travel in a separate attribute, both in requests and in replies.
    QTest::newRow("table above 255")
        << "unicast"
        << "203.0.113.128/25"
        << "192.0.2.2" << true << 1000u << 5u
        << "203.0.113.128/25 via 192.0.2.2 dev vwm0 table 1000 scope global metric 5"
        << "unicast 203.0.113.128/25 via 192.0.2.2 dev vwm0 proto 151 table 1000 metric 5";
    QTest::newRow("default route, table 1000")
        << "unicast"
        << "0.0.0.0/0"
        << "192.0.2.2" << true << 1000u << 0u
        << "0.0.0.0/0 via 192.0.2.2 dev vwm0 table 1000 scope global metric 0"
        << "unicast 0.0.0.0/0 via 192.0.2.2 dev vwm0 proto 151 table 1000 metric 0";
    // Table 254 is the main table, which ip calls by name and describe() by number.
    QTest::newRow("IPv4 unreachable")
        << "unreachable"
        << "10.0.0.0/8"
        << "" << false << 254u << 0u
        << "unreachable 10.0.0.0/8 via - dev - table main scope global metric 0"
        << "unreachable 10.0.0.0/8 via - dev - proto 151 table 254 metric 0";
    QTest::newRow("IPv4 blackhole") << "blackhole"
                                    << "10.1.0.0/16"
                                    << "" << false << 1000u << 7u
                                    << "blackhole 10.1.0.0/16 via - dev - table 1000 scope "
                                       "global metric 7"
                                    << "blackhole 10.1.0.0/16 via - dev - proto 151 table 1000 "
                                       "metric 7";
    QTest::newRow("IPv4 throw") << "throw"
                                << "10.2.0.0/16"
                                << "" << false << 100u << 0u
                                << "throw 10.2.0.0/16 via - dev - table 100 scope global metric 0"
                                << "throw 10.2.0.0/16 via - dev - proto 151 table 100 metric 0";
    // IPv6 routes without a metric get the kernel's 1024.
    QTest::newRow("IPv6 gateway")
        << "unicast"
        << "2001:db8:5::/48"
        << "2001:db8::2" << true << 254u << 0u
        << "2001:db8:5::/48 via 2001:db8::2 dev vwm0 table main scope global metric 1024"
        << "unicast 2001:db8:5::/48 via 2001:db8::2 dev vwm0 proto 151 table 254 metric 1024";
    QTest::newRow("IPv6 on link, metric")
        << "unicast"
        << "2001:db8:6::/64"
        << "" << true << 254u << 20u
        << "2001:db8:6::/64 via - dev vwm0 table main scope global metric 20"
        << "unicast 2001:db8:6::/64 via - dev vwm0 proto 151 table 254 metric 20";
    QTest::newRow("IPv6 default route, table 51820")
        << "unicast"
        << "::/0"
        << "" << true << 51820u << 0u << "::/0 via - dev vwm0 table 51820 scope global metric 1024"
        << "unicast ::/0 via - dev vwm0 proto 151 table 51820 metric 1024";
    // The two halves that make IPv6 fail at once; the kernel puts them on lo.
    QTest::newRow("IPv6 unreachable, lower half")
        << "unreachable"
        << "::/1"
        << "" << false << 254u << 0u
        << "unreachable ::/1 via - dev lo table main scope global metric 1024"
        << "unreachable ::/1 via - dev - proto 151 table 254 metric 1024";
    // Together ::/1 and 8000::/1 cover all of IPv6. Each is narrower than ::/0, so they win over a
    // default route without replacing it. ip names lo here, but the client reports no interface,
    // just as the route was given.
    QTest::newRow("IPv6 unreachable, upper half")
        << "unreachable"
        << "8000::/1"
        << "" << false << 254u << 0u
        << "unreachable 8000::/1 via - dev lo table main scope global metric 1024"
        << "unreachable 8000::/1 via - dev - proto 151 table 254 metric 1024";
    QTest::newRow("IPv6 blackhole") << "blackhole"
                                    << "2001:db8:9::/48"
                                    << "" << false << 1000u << 0u
                                    << "blackhole 2001:db8:9::/48 via - dev lo table 1000 scope "
                                       "global metric 1024"
                                    << "blackhole 2001:db8:9::/48 via - dev - proto 151 table "
                                       "1000 metric 1024";
  }
  void addAndDeleteRoute() {
    QFETCH(QString, type);
    QFETCH(QString, destination);
    QFETCH(QString, gateway);
    QFETCH(bool, withInterface);
    QFETCH(quint32, table);
    QFETCH(quint32, metric);
    QFETCH(QString, shown);
    QFETCH(QString, reported);
    // Puts 2001:db8::2, the gateway of an IPv6 row, on vwm0's link. "nodad" makes the address
    // usable without a wait.
    QVERIFY(ip("-6 address add 2001:db8::1/64 dev vwm0 nodad"));
    Route route;
    route.type = type == QLatin1String("unreachable") ? Route::Type::unreachable
                 : type == QLatin1String("blackhole") ? Route::Type::blackhole
                 : type == QLatin1String("throw")     ? Route::Type::throwRoute
                                                      : Route::Type::unicast;
    route.destination = prefix(destination);
    if (!gateway.isEmpty()) route.gateway = address(gateway);
    route.interfaceIndex = withInterface ? _vwm0 : 0;
    route.table = table;
    route.metric = metric;

    _netlink->addRoute(route);
    QCOMPARE(engineRoutes(), QStringList{shown});
    QStringList listed;
    for (const Route& found : _netlink->routes(family(destination), table)) {
      // The main table also holds the kernel's own routes for the addresses on vwm0; the protocol
      // sorts them out.
      if (found.protocol == kEngineRouteProtocol) listed.append(describe(found));
    }
    QCOMPARE(listed, QStringList{reported});

    // Adding must not quietly replace: the second request is refused and, as the next line checks,
    // the first route is still there.
    QCOMPARE(netlinkErrno([&] { _netlink->addRoute(route); }), EEXIST);
    QCOMPARE(engineRoutes(), QStringList{shown});

    // In the IPv6 rows with metric 0 the kernel's route has 1024 by now. It is still found,
    // because a metric of 0 in the request matches any.
    QVERIFY(_netlink->deleteRoute(route));
    QCOMPARE(engineRoutes(), QStringList());
    QVERIFY(!_netlink->deleteRoute(route));
  }

  // Types that only refuse packets take neither a gateway nor an interface (IPv4 refuses them,
  // IPv6 would ignore them).
  void refusingRoutesTakeNoPath_data() {
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("gateway");
    QTest::newRow("IPv4 with an interface") << "10.0.0.0/8"
                                            << "";
    QTest::newRow("IPv4 with a gateway") << "10.0.0.0/8"
                                         << "192.0.2.2";
    QTest::newRow("IPv6 with an interface") << "::/1"
                                            << "";
    QTest::newRow("IPv6 with a gateway") << "::/1"
                                         << "2001:db8::2";
  }
  void refusingRoutesTakeNoPath() {
    QFETCH(QString, destination);
    QFETCH(QString, gateway);
    Route route;
    route.type = Route::Type::unreachable;
    route.destination = prefix(destination);
    // Each row sets exactly one of the two, so a refusal can be put down to that one.
    if (gateway.isEmpty()) {
      route.interfaceIndex = _vwm0;
    } else {
      route.gateway = address(gateway);
    }
    QCOMPARE(netlinkErrno([&] { _netlink->addRoute(route); }), EINVAL);
    QCOMPARE(engineRoutes(), QStringList());
  }

  // deleteRoute leaves alone a route that differs in anything it was given, above all another
  // program's route of the same destination.
  void deleteRouteMatches_data() {
    QTest::addColumn<QString>("block");  // the routes' destination; its family is the test's
    QTest::addColumn<QString>("change");
    // Two blocks with six changes each make twelve rows; the type row below is the thirteenth.
    for (const char* block : {"198.51.100.0/24", "2001:db8:5::/48"}) {
      const QByteArray family = QByteArray(block).contains(':') ? "IPv6" : "IPv4";
      for (const char* change :
           {"gateway", "interface", "table", "metric", "destination", "length"})
        QTest::addRow("%s, other %s", family.constData(), change) << block << change;
    }
    // The kernel compares the type of IPv4 routes only.
    QTest::newRow("IPv4, other type") << "198.51.100.0/24"
                                      << "type";
  }
  void deleteRouteMatches() {
    QFETCH(QString, block);
    QFETCH(QString, change);
    const bool v6 = family(block) == AF_INET6;
    const QString version = v6 ? QStringLiteral("-6") : QStringLiteral("-4");
    const auto host = [v6](int n) {
      return address((v6 ? QStringLiteral("2001:db8::%1") : QStringLiteral("192.0.2.%1")).arg(n));
    };
    QVERIFY(ip("-6 address add 2001:db8::1/64 dev vwm0 nodad"));
    Route route;
    route.destination = prefix(block);
    route.gateway = host(2);
    route.interfaceIndex = _vwm0;
    // The metrics 20 and 21 let both routes to one destination stand side by side, and they tell
    // the two apart.
    route.metric = 20;
    _netlink->addRoute(route);
    // The same destination from another program.
    QVERIFY(ip(QStringLiteral("%1 route add %2 via %3 dev vwm0 proto static metric 21")
                   .arg(version, block, host(2).toString())));

    // Each row changes one thing in a copy of the engine's route, so a deletion that succeeds
    // means that this one thing was not compared.
    Route other = route;
    if (change == QLatin1String("gateway")) other.gateway = host(3);
    if (change == QLatin1String("interface")) other.interfaceIndex = _vwm1;
    if (change == QLatin1String("table")) other.table = 1000;
    // This describes the other program's route in all but its protocol, so the protocol alone has
    // to save it.
    if (change == QLatin1String("metric")) other.metric = 21;  // the other program's metric
    if (change == QLatin1String("destination"))
      other.destination = prefix(v6 ? "2001:db8:6::/48" : "198.51.101.0/24");
    // The same network address as a /25 or a /49, which is a different destination.
    if (change == QLatin1String("length")) other.destination.length = route.destination.length + 1;
    // Gateway and interface are cleared along with it, since a type that only refuses takes
    // neither.
    if (change == QLatin1String("type")) {
      other.type = Route::Type::unreachable;
      other.gateway = IpAddress();
      other.interfaceIndex = 0;
    }
    QVERIFY(!_netlink->deleteRoute(other));

    QCOMPARE(engineRoutes().size(), 1);
    QString output;
    QVERIFY(ip({version, "route", "show", "proto", "static"}, &output));
    QVERIFY2(output.contains(block + QStringLiteral(" via ")), qPrintable(output));
    // Without a metric the engine's own route is the one removed, never the other program's.
    route.metric = 0;
    QVERIFY(_netlink->deleteRoute(route));
    QCOMPARE(engineRoutes(), QStringList());
    QVERIFY(ip({version, "route", "show", "proto", "static"}, &output));
    QVERIFY2(output.contains(block + QStringLiteral(" via ")), qPrintable(output));
  }

  void routesOfOneTable_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<QStringList>("commands");  // ip's words, one command a string
    QTest::addColumn<QStringList>("main");
    QTest::addColumn<QStringList>("table1000");
    // In the expected texts, protocol 2 is the kernel's, 3 is what ip sets when told nothing, and
    // 4 is static. The first line of main is the kernel's route for init()'s address. The route of
    // type local is left out of the result like the prohibit one, although it is in the main
    // table.
    QTest::newRow("IPv4")
        << int(AF_INET)
        << QStringList{"route add 198.51.100.0/24 via 192.0.2.2 proto static metric 42",
                       "route add 203.0.113.0/24 dev vwm0 table 1000",
                       "route add unreachable 10.0.0.0/8",
                       "route add prohibit 10.3.0.0/16",  // not a type routes() reports
                       "route add local 192.0.2.77 dev vwm0 table main"}
        << QStringList{"unicast 192.0.2.0/24 via - dev vwm0 proto 2 table 254 metric 0",
                       "unicast 198.51.100.0/24 via 192.0.2.2 dev vwm0 proto 4 table 254 metric 42",
                       "unreachable 10.0.0.0/8 via - dev - proto 3 table 254 metric 0"}
        << QStringList{"unicast 203.0.113.0/24 via - dev vwm0 proto 3 table 1000 metric 0"};
    // The address comes first because the gateway of the next command must be reachable through
    // it. The kernel gives its own route for that address metric 256.
    QTest::newRow("IPv6")
        << int(AF_INET6)
        << QStringList{"-6 address add 2001:db8::1/64 dev vwm0 nodad",
                       "-6 route add 2001:db8:7::/48 via 2001:db8::2 proto static metric 42",
                       "-6 route add 2001:db8:8::/48 dev vwm0 table 1000",
                       "-6 route add unreachable 2001:db8:9::/48 table 1000"}
        << QStringList{"unicast 2001:db8:7::/48 via 2001:db8::2 dev vwm0 proto 4 table 254 metric 42",
                       "unicast 2001:db8::/64 via - dev vwm0 proto 2 table 254 metric 256"}
        << QStringList{"unicast 2001:db8:8::/48 via - dev vwm0 proto 3 table 1000 metric 1024",
                       "unreachable 2001:db8:9::/48 via - dev - proto 3 table 1000 metric 1024"};
  }
  void routesOfOneTable() {
    QFETCH(int, family);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, main);
    QFETCH(QStringList, table1000);
    for (const QString& command : commands) QVERIFY2(ip(command), qPrintable(command));
    // Neither the other tables' routes nor the local table's, nor the other family's.
    QCOMPARE(describe(_netlink->routes(family)), main);
    QCOMPARE(describe(_netlink->routes(family, 1000)), table1000);
    // A table that nothing was put in gives an empty list, not an error.
    QCOMPARE(describe(_netlink->routes(family, 1001)), QStringList());
  }

  void defaultRoute_data() {
    QTest::addColumn<int>("family");
    QTest::newRow("IPv4") << int(AF_INET);
    QTest::newRow("IPv6") << int(AF_INET6);
  }
  void defaultRoute() {
    QFETCH(int, family);
    const bool v6 = family == AF_INET6;
    const QString version = v6 ? QStringLiteral("-6") : QStringLiteral("-4");
    const auto host = [v6](int n) {
      return address((v6 ? QStringLiteral("2001:db8::%1") : QStringLiteral("192.0.2.%1")).arg(n));
    };
    QVERIFY(ip("-6 address add 2001:db8::1/64 dev vwm0 nodad"));
    QCOMPARE(_netlink->defaultRoute(family), std::nullopt);

    Route first;
    first.destination = prefix(v6 ? "::/0" : "0.0.0.0/0");
    first.gateway = host(2);
    first.interfaceIndex = _vwm0;
    first.metric = 300;
    _netlink->addRoute(first);
    // The whole route is compared, so the protocol that a new Route starts with must be the one
    // the kernel reports back.
    QCOMPARE(_netlink->defaultRoute(family), first);
    // The other family has none.
    QCOMPARE(_netlink->defaultRoute(v6 ? AF_INET : AF_INET6), std::nullopt);

    // Lower metrics elsewhere do not count: another table, a narrower route, a route that only
    // refuses.
    Route elsewhere = first;
    // The routes added from here on have metrics 1, 2 and 3, all below the 300 of the one that
    // must still be found.
    elsewhere.table = 1000;
    elsewhere.metric = 1;
    _netlink->addRoute(elsewhere);
    QVERIFY(ip(QStringLiteral("%1 route add %2 via %3 metric 2")
                   .arg(version, v6 ? "2001:db8:5::/48" : "198.51.100.0/24", host(4).toString())));
    QVERIFY(ip(QStringLiteral("%1 route add blackhole default metric 3").arg(version)));
    QCOMPARE(_netlink->defaultRoute(family), first);

    // Of two default routes the lower metric wins, whoever added it and in whatever order.
    QVERIFY(ip(QStringLiteral("%1 route add default via %2 proto static metric 100")
                   .arg(version, host(3).toString())));
    const Route lowest{first.destination, host(3), _vwm0, RTPROT_STATIC, 254, 100};
    QCOMPARE(_netlink->defaultRoute(family), lowest);
    Route third = first;
    third.gateway = host(5);
    third.metric = 200;
    _netlink->addRoute(third);
    QCOMPARE(_netlink->defaultRoute(family), lowest);
    // Ordered by metric, 100, 200, 300, although they were added as 300, 100, 200.
    QCOMPARE(_netlink->defaultRoutes(family), (QList<Route>{lowest, third, first}));

    QVERIFY(ip(QStringLiteral("%1 route delete default via %2 metric 100")
                   .arg(version, host(3).toString())));
    // With 100 gone, 200 is the lowest and not the 300 that was added first.
    QCOMPARE(_netlink->defaultRoute(family), third);
  }

  // The rules wg-quick sets up, one by one, and a mark under a mask.
  void addListDeleteRule_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<quint32>("priority");
    QTest::addColumn<quint32>("table");
    QTest::addColumn<quint32>("fwmark");
    QTest::addColumn<quint32>("fwmask");
    QTest::addColumn<bool>("invert");
    QTest::addColumn<int>("suppress");
    QTest::addColumn<QString>("destination");  // empty: none
    QTest::addColumn<QString>("shown");        // by ip rule show, priority first
    for (const int family : {AF_INET, AF_INET6}) {
      const char* name = family == AF_INET ? "IPv4" : "IPv6";
      // Priority 0 leaves the choice to the kernel, which puts a new rule one ahead of the rule
      // that follows the local one: 32766 - 1 = 32765. A mark with mask 0 is sent without a mask,
      // which the kernel takes as all bits, and ip then shows none.
      QTest::addRow("%s: not fwmark 0xca6c table 51820", name)
          << family << 0u << 51820u << 0xca6cu << 0u << true << -1 << ""
          << "32765:\tnot from all fwmark 0xca6c lookup 51820 proto 151";
      // A suppress value of 0 makes the rule pass over default routes, whose prefix length is 0,
      // while narrower ones in the table still count. -1 stands for no such limit.
      QTest::addRow("%s: table main suppress_prefixlength 0", name)
          << family << 0u << 254u << 0u << 0u << false << 0 << ""
          << "32765:\tfrom all lookup main suppress_prefixlength 0 proto 151";
      QTest::addRow("%s: fwmark under a mask, priority 200", name)
          << family << 200u << 1000u << 0x1u << 0xffu << false << -1 << ""
          << "200:\tfrom all fwmark 0x1/0xff lookup 1000 proto 151";
    }
    QTest::newRow("IPv4: to a block, lookup main priority 100")
        << int(AF_INET) << 100u << 254u << 0u << 0u << false << -1 << "198.51.100.0/24"
        << "100:\tfrom all to 198.51.100.0/24 lookup main proto 151";
    QTest::newRow("IPv6: to a block, lookup main priority 100")
        << int(AF_INET6) << 100u << 254u << 0u << 0u << false << -1 << "2001:db8::/32"
        << "100:\tfrom all to 2001:db8::/32 lookup main proto 151";
  }
  void addListDeleteRule() {
    QFETCH(int, family);
    QFETCH(quint32, priority);
    QFETCH(quint32, table);
    QFETCH(quint32, fwmark);
    QFETCH(quint32, fwmask);
    QFETCH(bool, invert);
    QFETCH(int, suppress);
    QFETCH(QString, destination);
    QFETCH(QString, shown);
    Rule rule;
    rule.family = family;
    rule.priority = priority;
    rule.table = table;
    rule.fwmark = fwmark;
    rule.fwmask = fwmask;
    rule.invert = invert;
    rule.suppressPrefixLength = suppress;
    if (!destination.isEmpty()) rule.destination = prefix(destination);

    _netlink->addRule(rule);
    QCOMPARE(shownRules(family), QStringList{shown});
    Rule reported = rule;
    // The priority in ip's text, 32765 out of "32765:\tfrom all ...", replaces the 0 of the
    // request. All other fields must come back as they were sent, a mask of 0 included.
    reported.priority = shown.section(QLatin1Char(':'), 0, 0).toUInt();
    QCOMPARE(engineRules(_netlink->rules(family)), QList<Rule>{reported});
    QCOMPARE(engineRules(_netlink->rules(family == AF_INET ? AF_INET6 : AF_INET)), QList<Rule>());
    // Only with a fixed priority is the second rule a duplicate. Without one the kernel would
    // choose another priority for it.
    if (priority) QCOMPARE(netlinkErrno([&] { _netlink->addRule(rule); }), EEXIST);

    // The rule still has the priority it was asked for, so in rows with 0 it must be found
    // whatever the kernel chose.
    QVERIFY(_netlink->deleteRule(rule));
    QCOMPARE(shownRules(family), QStringList());
    QVERIFY(!_netlink->deleteRule(rule));
  }

  // wg-quick's pair in its order, beside the kernel's rules and another program's: every rule is
  // reported, each with its protocol, and the engine's are told apart by theirs.
  void rulesReportTheirProtocol_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<QStringList>("shown");  // the whole of ip rule show
    QTest::newRow("IPv4") << int(AF_INET)
                          << QStringList{
                                 "0:\tfrom all lookup local",
                                 "90:\tfrom all to 203.0.113.0/24 lookup 1000 proto static",
                                 "32764:\tfrom all lookup main suppress_prefixlength 0 "
                                 "proto 151",
                                 "32765:\tnot from all fwmark 0xca6c lookup 51820 proto 151",
                                 "32766:\tfrom all lookup main",
                                 "32767:\tfrom all lookup default"};
    // One line less than for IPv4: the kernel sets up no rule for the default table in IPv6.
    QTest::newRow("IPv6") << int(AF_INET6)
                          << QStringList{
                                 "0:\tfrom all lookup local",
                                 "90:\tfrom all to 2001:db8::/32 lookup 1000 proto static",
                                 "32764:\tfrom all lookup main suppress_prefixlength 0 "
                                 "proto 151",
                                 "32765:\tnot from all fwmark 0xca6c lookup 51820 proto 151",
                                 "32766:\tfrom all lookup main"};
  }
  void rulesReportTheirProtocol() {
    QFETCH(int, family);
    QFETCH(QStringList, shown);
    const bool v6 = family == AF_INET6;
    Rule mark;
    mark.family = family;
    mark.table = 51820;
    mark.fwmark = 0xca6c;
    mark.invert = true;
    Rule suppress;
    suppress.family = family;
    suppress.table = RT_TABLE_MAIN;
    suppress.suppressPrefixLength = 0;
    // The order decides the priorities: the first rule gets 32766 - 1 = 32765, the second goes
    // ahead of it with 32764.
    _netlink->addRule(mark);
    _netlink->addRule(suppress);
    // Later, as a rule without a priority would go ahead of it.
    QVERIFY(ip(QStringLiteral("%1 rule add to %2 lookup 1000 priority 90 proto static")
                   .arg(v6 ? "-6" : "-4", v6 ? "2001:db8::/32" : "203.0.113.0/24")));
    QCOMPARE(shownRules(family, false), shown);

    const QList<Rule> all = _netlink->rules(family);
    QCOMPARE(all.size(), shown.size());
    Rule local;
    local.family = family;
    local.table = RT_TABLE_LOCAL;
    local.protocol = RTPROT_KERNEL;
    // The local table's rule has priority 0, the value a new Rule starts with, so none is set
    // above.
    QCOMPARE(all.first(), local);
    Rule other;
    other.family = family;
    other.priority = 90;
    other.table = 1000;
    other.destination = prefix(v6 ? "2001:db8::/32" : "203.0.113.0/24");
    other.protocol = RTPROT_STATIC;
    QCOMPARE(all.at(1), other);
    suppress.priority = 32764;
    mark.priority = 32765;
    // The kernel lists rules by priority, so the one added second comes first.
    QCOMPARE(engineRules(all), (QList<Rule>{suppress, mark}));

    QVERIFY(_netlink->deleteRule(mark));
    QVERIFY(_netlink->deleteRule(suppress));
    // Six lines become four for IPv4, five become three for IPv6.
    QCOMPARE(shownRules(family, false).size(), shown.size() - 2);
    QVERIFY(shownRules(family, false).contains(shown.at(1)));
  }

  // deleteRule removes only a rule equal in every field, though the kernel itself would take the
  // first rule that has the selectors it is given (and ignores "not").
  void deleteRuleMatches_data() {
    QTest::addColumn<QString>("change");
    for (const char* change :
         {"invert", "table", "fwmark", "fwmask", "priority", "protocol", "suppress", "destination"})
      QTest::newRow(change) << change;
  }
  void deleteRuleMatches() {
    QFETCH(QString, change);
    Rule rule;
    // A fixed priority, so that the row that changes it to 101 asks for something definite.
    rule.priority = 100;
    rule.table = 51820;
    rule.fwmark = 0xca6c;
    rule.invert = true;
    rule.destination = prefix("198.51.100.0/24");
    _netlink->addRule(rule);
    const QStringList shown = shownRules(AF_INET);
    QCOMPARE(shown.size(), 1);

    // As in deleteRouteMatches(), one field differs in each row and the rule has to survive the
    // attempt.
    Rule other = rule;
    if (change == QLatin1String("invert")) other.invert = false;
    if (change == QLatin1String("table")) other.table = 51821;
    if (change == QLatin1String("fwmark")) other.fwmark = 0xca6d;
    if (change == QLatin1String("fwmask")) other.fwmask = 0xff00;
    if (change == QLatin1String("priority")) other.priority = 101;
    if (change == QLatin1String("protocol")) other.protocol = RTPROT_STATIC;
    if (change == QLatin1String("suppress")) other.suppressPrefixLength = 0;
    if (change == QLatin1String("destination")) other.destination = prefix("198.51.100.0/25");
    QVERIFY(!_netlink->deleteRule(other));
    QCOMPARE(shownRules(AF_INET), shown);

    // Without a priority, the rule of any priority.
    rule.priority = 0;
    QVERIFY(_netlink->deleteRule(rule));
    QCOMPARE(shownRules(AF_INET), QStringList());
  }

  // The monitor is made once the links have settled: a veth's carrier comes a moment after it
  // goes up, and says so with a change of its own.
  void monitorSeesChanges_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("link down") << "link down";
    QTest::newRow("IPv4 address added") << "IPv4 address";
    QTest::newRow("IPv6 address added") << "IPv6 address";
    QTest::newRow("IPv4 route removed") << "IPv4 route";
    QTest::newRow("IPv6 route removed") << "IPv6 route";
  }
  void monitorSeesChanges() {
    QFETCH(QString, change);
    // Polls while running the event loop, for a few seconds at most. Otherwise a late carrier
    // change could be taken for the change under test.
    QTRY_VERIFY(operationallyUp(QStringLiteral("vwm0")) && operationallyUp(QStringLiteral("vwm1")));
    // No IPv6 address before the monitor: the kernel tells of one a moment after adding it.
    Route route;
    route.destination = prefix(change.startsWith("IPv6") ? "2001:db8:5::/48" : "198.51.100.0/24");
    route.interfaceIndex = _vwm0;
    // Added before the monitor exists, so only its removal can be news. The rows that don't remove
    // it leave it to go with vwm0.
    _netlink->addRoute(route);

    RtNetlinkMonitor monitor;
    QSignalSpy changed(&monitor, &RtNetlinkMonitor::changed);
    // The signal comes from the event loop, so one turn shows that nothing older was waiting.
    QCoreApplication::processEvents();
    QCOMPARE(changed.count(), 0);

    if (change == QLatin1String("link down")) _netlink->setLinkUp(_vwm1, false);
    if (change == QLatin1String("IPv4 address"))
      _netlink->addAddress(_vwm1, prefix("192.0.2.2/24"));
    if (change == QLatin1String("IPv6 address"))
      _netlink->addAddress(_vwm1, prefix("2001:db8::2/64"));
    if (change.endsWith(QLatin1String("route"))) QVERIFY(_netlink->deleteRoute(route));
    // More than one signal is fine: taking a link down, for example, also costs the peer its
    // carrier, which may be told of later.
    QTRY_VERIFY(changed.count() > 0);
  }

  // Reading, and asking for what changes nothing, tells nothing; a burst of changes that arrived
  // together is one signal.
  void monitorIsQuietWithoutChanges() {
    QTRY_VERIFY(operationallyUp(QStringLiteral("vwm0")) && operationallyUp(QStringLiteral("vwm1")));
    RtNetlinkMonitor monitor;
    QSignalSpy changed(&monitor, &RtNetlinkMonitor::changed);
    for (const int family : {AF_INET, AF_INET6}) {
      _netlink->routes(family);
      _netlink->addresses(family);
      _netlink->rules(family);
    }
    _netlink->links();
    _netlink->linkStatistics(_vwm0);
    _netlink->setLinkUp(_vwm0, true);  // up already
    Route absent;
    absent.destination = prefix("203.0.113.0/24");
    // A deletion that finds nothing must send no notification either.
    QVERIFY(!_netlink->deleteRoute(absent));
    QVERIFY(!_netlink->deleteAddress(_vwm0, prefix("203.0.113.1/24")));
    QCoreApplication::processEvents();
    QCOMPARE(changed.count(), 0);

    // An address (with its routes) and two routes, all read at once.
    _netlink->addAddress(_vwm1, prefix("192.0.2.2/24"));
    // The event loop doesn't run in between, so the notifications pile up in the monitor's socket.
    for (const char* block : {"198.51.100.0/24", "203.0.113.0/24"}) {
      Route route;
      route.destination = prefix(block);
      route.interfaceIndex = _vwm0;
      _netlink->addRoute(route);
    }
    // One turn reads the whole pile and must give one signal; the second turn shows that nothing
    // was left for later. The changes are all IPv4, since an IPv6 address is told of with a delay.
    QCoreApplication::processEvents();
    QCOMPARE(changed.count(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(changed.count(), 1);
  }

  // More changes than the socket holds: the kernel drops some and says so, which counts as a
  // change; the monitor goes on seeing later ones.
  void monitorOverrunCountsAsChange() {
    QTRY_VERIFY(operationallyUp(QStringLiteral("vwm0")) && operationallyUp(QStringLiteral("vwm1")));
    RtNetlinkMonitor monitor;
    QSignalSpy changed(&monitor, &RtNetlinkMonitor::changed);
    Route route;
    route.interfaceIndex = _vwm0;
    route.table = 1000;
    // Nothing reads the monitor's socket during this loop, which is what makes it overflow.
    for (quint32 i = 0; i < 4096; ++i) {
      route.destination = IpPrefix{IpAddress::v4(0x0a000000u + (i << 8)), 24};
      _netlink->addRoute(route);
    }
    QTRY_VERIFY(changed.count() > 0);
    // Read to the end: a turn of the loop that tells nothing more.
    qsizetype seen = 0;
    // Runs until a turn brings no new signal. A late one from the burst would otherwise pass for
    // the link change below.
    do {
      seen = changed.count();
      QCoreApplication::processEvents();
    } while (changed.count() != seen);
    // Shows that the monitor still works after the kernel reported lost messages.
    _netlink->setLinkUp(_vwm1, false);
    QTRY_VERIFY(changed.count() > seen);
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
    // Thirty-two different bytes, from 0x40 to 0x40 + 31 * 3 = 0x9d, so the key could hardly
    // appear in a message by chance.
    for (int i = 0; i < 32; ++i) settings.privateKey[i] = char(0x40 + i * 3);
    settings.peerPublicKey = QByteArray(32, '\x11');
    settings.endpointAddress = address("2001:db8::5");
    settings.endpointPort = 51820;
    settings.allowedIps = {prefix("0.0.0.0/0"), prefix("::/0"), prefix("198.51.100.0/24")};
    settings.fwmark = 0xca6c;
    try {
      kernel_wireguard::configure(name, settings);
      // QFAIL records the failure and returns; it throws nothing that the handler below could
      // catch.
      QFAIL("configure succeeded");
    } catch (const NetlinkError& error) {
      QVERIFY(error.error() != 0);
      const QByteArray text = error.what();
      // The message has to say which interface it is about.
      QVERIFY(text.contains(name.toUtf8()));
      // Looked for in the three forms it could take: base64 as in WireGuard's configuration,
      // hexadecimal and raw bytes.
      QVERIFY(!text.contains(settings.privateKey.toBase64()));
      QVERIFY(!text.contains(settings.privateKey.toHex()));
      QVERIFY(!text.contains(settings.privateKey));
    }
    // Any error will do, since the code depends on whether the kernel has WireGuard and on what
    // the name refers to.
    QVERIFY(netlinkErrno([&] { kernel_wireguard::peerStatistics(name); }) != 0);
  }

 private:
  // Not owned: it belongs to main(), where it is declared before the test object and therefore
  // outlives it.
  netns::Namespaces* _namespace;
  // Empty until initTestCase() has run; the tests use it without checking.
  std::optional<RtNetlink> _netlink;
  // Valid for the current test only, as init() makes new links each time.
  int _vwm0 = 0;
  int _vwm1 = 0;
};

int main(int argc, char** argv) {
  // Before QCoreApplication and QTest, while this is the only thread: every thread and child of
  // the test then lives in the test's own namespace, never the machine's.
  netns::Namespaces testNamespace({"vwmtest"});
  // enter() is tried only when create() has succeeded. Index 0 is the one name in the list above,
  // and the same index is what isCurrent(0) checks in the tests.
  if (!testNamespace.create() || !testNamespace.enter(0))
    return netns::cannotRun(argv[0], testNamespace.problem());
  QCoreApplication app(argc, argv);
  TstNetlink test(&testNamespace);
  // The number of failed tests becomes the exit code, so 0 means that none failed.
  return QTest::qExec(&test, argc, argv);
}

#include "tst_netlink.moc"
