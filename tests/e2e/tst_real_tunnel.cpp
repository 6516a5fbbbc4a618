// Real WireGuard tunnels through the engine service, in network namespaces this test makes: the
// CLI signs in to the demo service, which hands out the keys of a wireguard-go peer in the
// "server" namespace, and connects; a service reachable only through the tunnel answers; routes,
// the default route, bypass routes, DNS and MTU are as asked; after disconnect, after a failed
// handshake and after a killed engine the client namespace is exactly as before.
#include <signal.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

#include "core/services/local_socket_transport.h"
#include "demo_process.h"
#include "support/built_path.h"
#include "support/netns_rig.h"
#include "test_util.h"

using namespace e2e;

namespace {

// The engine gets this as --handshake-timeout-ms, and wrongServerKeyEndsInHandshakeError expects
// the same figure in the error text, "within 4 s". Change both together. waitForStatus builds its
// own limit on it too.
constexpr int kHandshakeLimitMs = 4000;

// Null until main hands it to netns::runInNamespaces. initTestCase checks it before the first use;
// the helpers below dereference it unchecked.
netns::Rig* rig = nullptr;

// Compared as one whole string with the baseline in _before, so one leftover route or resolver
// line is enough to fail a test.
QString networkState() {
  return netns::networkState(rig->clientResolvConf());
}

// The routes of the engine's own table.
QString tunnelTable() {
  return netns::ipText({"-4", "route", "show", "table", "22125"});
}

using netns::greeting;
using netns::ipText;

// A channel call that must succeed; its error fails the test instead of ending the run.
#define ENGINE_CALL(transport, ...)                                      \
  [&] {                                                                  \
    try {                                                                \
      return run((transport).invoke(__VA_ARGS__));                       \
    } catch (const ChannelError& error) {                                \
      qWarning().noquote() << "channel error:" << error.text();          \
      return QVariant(QStringLiteral("channel error: ") + error.text()); \
    }                                                                    \
  }()

// Tells a failed call from a reply by the text prefix alone, so the prefix must stay the same as
// the one ENGINE_CALL puts in front of the error.
bool isChannelError(const QVariant& value) {
  return value.toString().startsWith(QLatin1String("channel error: "));
}

// A macro because QVERIFY2 returns from the function it stands in: used directly in a test slot, a
// failed call ends that test. It therefore fits only functions that return void.
#define ENGINE_OK(transport, ...)                                       \
  do {                                                                  \
    const QVariant result_ = ENGINE_CALL(transport, __VA_ARGS__);       \
    QVERIFY2(!isChannelError(result_), qPrintable(result_.toString())); \
  } while (false)

// The reverse of ENGINE_OK, for calls that should be refused. An empty result means the call was
// accepted, so comparing with an expected code fails both for a wrong code and for no error.
QString channelErrorCode(LocalSocketTransport& transport, const QString& method,
                         const std::optional<ChannelMap>& args) {
  try {
    run(transport.invoke(method, args));
  } catch (const ChannelError& error) {
    return error.code();
  }
  return QString();
}

}  // namespace

class TstRealTunnel : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void cliConnectsThroughTheTunnel_data();
  void cliConnectsThroughTheTunnel();
  void engineAppliesAndWithdrawsRoutes();
  void badInputChangesNothing_data();
  void badInputChangesNothing();
  void hostileRoutesAreKeptInBounds();
  void wrongServerKeyEndsInHandshakeError();
  void killedEngineIsCleanedUpByTheNext_data();
  void killedEngineIsCleanedUpByTheNext();
  void cliSeesAKilledEngineAndConnectsAgain();
  void movingUplinkKeepsTheTunnel();
  void silentServerIsNoticed();
  void missingResolverFileIsMadeAndRemoved();
  void cliStatusCountsTheTraffic();

 private:
  void startEngine(const QStringList& extra = {});
  // The engine's status texts, as they change, until the call returns.
  QStringList statusesWhile(LocalSocketTransport& engine, const std::function<bool()>& until,
                            int limitMs);
  ChannelMap connectMap(const QString& serverKey, bool splitRouting) const;
  void waitForStatus(LocalSocketTransport& transport, const QString& status);

  // Holds the engine's socket and state, the peer file and the demo's files. Declared first, it is
  // destroyed last, after the members that run processes using it.
  QTemporaryDir _dir;
  DemoSite _site;
  netns::EngineProcess _engine;
  // The path stays the same when the engine is restarted, so the CLI's environment, set once in
  // initTestCase, remains right.
  QString _socket;
  QString _interface;
  // The client namespace's state before the first engine started; what every later clean-up is
  // measured against.
  QString _before;
  std::unique_ptr<netns::HiddenService> _hidden;
};

void TstRealTunnel::initTestCase() {
  QVERIFY(rig);
  requireSecretService();
  _hidden = std::make_unique<netns::HiddenService>();
  QVERIFY(_hidden->start(QStringLiteral("/run/netns/") + rig->serverNs()));
  // The control for all later greeting checks: if the service answered now, an answer after
  // connecting would say nothing about the tunnel.
  QVERIFY2(greeting().isEmpty(), "the hidden service must not be reachable without a tunnel");
  _socket = _dir.filePath(QStringLiteral("engine.sock"));
  // At most nine characters, within the 15 that Linux allows for an interface name: process
  // 1234567 gives vwmt34567.
  _interface = QStringLiteral("vwmt") + QString::number(::getpid() % 100000);
  // Must come before startEngine, or whatever the engine changes at its start would count as part
  // of the original state.
  _before = networkState();
  startEngine();

  // The demo's WireGuard node is the server namespace's peer.
  const QString peerFile = _dir.filePath(QStringLiteral("peer.json"));
  QFile peer(peerFile);
  QVERIFY(peer.open(QIODevice::WriteOnly));
  // The file will hold the client's private key, so access is narrowed to the owner before the
  // first byte is written.
  peer.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // The private keys are listed by user name. "demo" has to match the account added below, or the
  // demo would have no key to hand out for it.
  peer.write(
      QJsonDocument(QJsonObject{
                        {"endpoint_address", netns::kServerAddress},
                        {"port", netns::kWireGuardPort},
                        {"server_public_key", rig->serverKeys().publicKey},
                        {"private_keys", QJsonObject{{"demo", rig->clientKeys().privateKey}}},
                    })
          .toJson());
  // Closing flushes QFile's buffer, so the JSON is complete before the demo is given the path.
  peer.close();
  _site.start(_dir.path(), {QStringLiteral("--route-blocks"), QStringLiteral("0"),
                            QStringLiteral("--wireguard-peer"), peerFile});
  // Has to be set before the CLI runs that connect, as it points them at this test's engine.
  _site.environment.insert(QStringLiteral("VARROWMEDE_ENGINE"),
                           QStringLiteral("socket:") + _socket);
  // The one run that is given the password. The connect runs later on pass none, so they depend on
  // this one having succeeded.
  auto add = _site.runCli({QStringLiteral("add"), _site.serviceAddress,
                           QStringLiteral("--username"), QStringLiteral("demo")},
                          "demo-pass\n");
  QCOMPARE(add->runToEnd(), 0);
}

void TstRealTunnel::cleanupTestCase() {
  _site.stop();
  _engine.stop();
  _hidden.reset();
}

void TstRealTunnel::startEngine(const QStringList& extra) {
  QVERIFY2(_engine.start(builtPath(VARROWMEDE_ENGINED_PATH),
                         QStringList{"--socket", _socket, "--state-dir", _dir.filePath("state"),
                                     "--interface", _interface, "--resolv-conf",
                                     rig->clientResolvConf(), "--handshake-timeout-ms",
                                     QString::number(kHandshakeLimitMs), "--no-resolved"} +
                             extra),
           _engine.output().constData());
}

QStringList TstRealTunnel::statusesWhile(LocalSocketTransport& engine,
                                         const std::function<bool()>& until, int limitMs) {
  QStringList seen;
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < limitMs) {
    const QString status = ENGINE_CALL(engine, "getStatus", std::nullopt).toString();
    if (seen.isEmpty() || seen.last() != status) seen << status;
    if (until()) break;
    QTest::qWait(50);
  }
  return seen;
}

// A complete set of valid arguments for the engine's "connect". Tests vary the server key and the
// split flag, or spoil a single entry, and so know what caused the outcome.
ChannelMap TstRealTunnel::connectMap(const QString& serverKey, bool splitRouting) const {
  return ChannelMap{{"server", QString::fromLatin1(netns::kServerAddress)},
                    {"port", int(netns::kWireGuardPort)},
                    {"protocol", "wireguard"},
                    {"username", "demo"},
                    {"password", "demo-pass"},
                    {"serverPublicKey", serverKey},
                    {"clientPrivateKey", rig->clientKeys().privateKey},
                    {"clientIpAddress", "10.77.0.10/32"},
                    {"dnsServers", QStringList{"10.77.0.1"}},
                    {"doh", QStringList{}},
                    {"dnsFallback", QStringList{"10.77.0.1"}},
                    {"dnsStrategy", "doh_first"},
                    {"sessionCookie", ""},
                    {"routes", QStringList{"192.168.77.0/24"}},
                    {"splitRouting", splitRouting}};
}

// Polls getStatus for up to 9 s, the 4 s handshake limit plus 5 s, so that an "error" which comes
// only when the handshake limit runs out is still seen. A channel error lands in the same string
// and shows up in the failure text.
void TstRealTunnel::waitForStatus(LocalSocketTransport& transport, const QString& status) {
  QString last;
  QTRY_VERIFY2_WITH_TIMEOUT(
      (last = ENGINE_CALL(transport, "getStatus", std::nullopt).toString()) == status,
      qPrintable("status " + last), kHandshakeLimitMs + 5000);
}

void TstRealTunnel::cliConnectsThroughTheTunnel_data() {
  QTest::addColumn<bool>("allTraffic");
  QTest::newRow("split routing off: all traffic through the tunnel") << true;
  QTest::newRow("split routing on: only the service's routes") << false;
}

void TstRealTunnel::cliConnectsThroughTheTunnel() {
  QFETCH(bool, allTraffic);
  auto split = _site.runCli({QStringLiteral("split"), allTraffic ? "off" : "on"});
  QCOMPARE(split->runToEnd(), 0);

  auto cli = _site.runCli({QStringLiteral("connect"), QStringLiteral("--protocol"),
                           QStringLiteral("wireguard"), QStringLiteral("--bypass"),
                           QStringLiteral("198.51.100.*")});
  QTRY_VERIFY2_WITH_TIMEOUT(
      cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(cli->transcript()), kEventLimitMs);
  QVERIFY2(!cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "engine"); }),
           "the real engine is not the simulated one");
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));

  // The service's routes in the tunnel's own table, the default route there only when split
  // routing is off; the rules that keep the tunnel's own (marked) packets out of it and send the
  // bypass target to the main table. Nothing names the gateway.
  QTRY_VERIFY_WITH_TIMEOUT(tunnelTable().contains("10.77.0.0/16 dev " + _interface), kEventLimitMs);
  const QString table = tunnelTable();
  QVERIFY2(table.contains("192.168.77.0/24 dev " + _interface), qPrintable(table));
  QCOMPARE(table.contains("default dev " + _interface), allTraffic);
  const QString rules = ipText({"-4", "rule", "show"});
  for (const char* expected :
       {"from all to 198.51.100.0/24 lookup main", "from all lookup main suppress_prefixlength 0",
        "not from all fwmark 0x566d lookup 22125"})
    QVERIFY2(rules.contains(expected), qPrintable(rules));
  QCOMPARE(ipText({"-4", "route", "show", "proto", "151"}), QString());
  QVERIFY2(netns::capture("wg", {"show", _interface, "fwmark"}).trimmed() == "0x566d",
           "wireguard-go does not mark its packets");

  // DNS and MTU from the network configuration, the peer as the demo described it.
  QFile resolv(rig->clientResolvConf());
  QVERIFY(resolv.open(QIODevice::ReadOnly));
  const QByteArray resolver = resolv.readAll();
  QVERIFY2(resolver.contains("nameserver 10.77.0.1") && !resolver.contains("192.0.2.53"),
           resolver.constData());
  QVERIFY(ipText({"link", "show", _interface}).contains("mtu 1380"));
  const QString peer =
      QString::fromUtf8(netns::capture("wg", {"show", _interface, "dump"}).split('\n').value(1));
  QVERIFY2(peer.startsWith(rig->serverKeys().publicKey + '\t'), qPrintable(peer));
  QVERIFY2(peer.contains("\t192.0.2.1:51820\t") && peer.endsWith("\t25"), qPrintable(peer));

  ::kill(static_cast<pid_t>(cli->cliPid()), SIGINT);
  QCOMPARE(cli->runToEnd(), 0);
  QTRY_COMPARE_WITH_TIMEOUT(networkState(), _before, 5000);
  QVERIFY(greeting().isEmpty());
}

void TstRealTunnel::engineAppliesAndWithdrawsRoutes() {
  LocalSocketTransport engine(_socket);
  QCOMPARE(ENGINE_CALL(engine, "isElevated", std::nullopt), QVariant(true));
  ENGINE_OK(engine, "connect", connectMap(rig->serverKeys().publicKey, true));
  waitForStatus(engine, "connected");
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));

  const auto bypass = [&engine](const QStringList& targets) {
    const QVariant result =
        ENGINE_CALL(engine, "applyBypassRoutes", ChannelMap{{"routes", targets}});
    if (isChannelError(result)) return result.toString();
    QStringList rules;
    for (const QString& line : ipText({"-4", "rule", "show"}).split('\n')) {
      if (line.contains(" to ") && line.contains("lookup main")) rules << line.simplified();
    }
    return rules.join('\n');
  };
  QString rules = bypass({"198.51.100.7", "203.0.113.*", "198.51.100.64/26", "localhost"});
  for (const char* expected : {"to 198.51.100.7 lookup main", "to 203.0.113.0/24 lookup main",
                               "to 198.51.100.64/26 lookup main", "to 127.0.0.1 lookup main"})
    QVERIFY2(rules.contains(expected), qPrintable(rules));
  // A new list replaces the old one.
  rules = bypass({"203.0.113.9"});
  QVERIFY2(rules.endsWith("from all to 203.0.113.9 lookup main proto 151") ||
               rules.endsWith("from all to 203.0.113.9 lookup main"),
           qPrintable(rules));
  QCOMPARE(rules.count('\n'), 0);

  ENGINE_OK(engine, "applyDefaultRoute", std::nullopt);
  QVERIFY(tunnelTable().contains("default dev " + _interface));
  // Everything goes through the tunnel now but the tunnel's own packets, which carry the mark,
  // and the local networks: so traffic still flows.
  // (The server is on the client's own subnet here, which stays outside the tunnel as every
  // local network does: an address beyond the gateway shows the rule.)
  QVERIFY(ipText({"-4", "route", "get", "203.0.113.7"}).contains("dev " + _interface));
  QVERIFY(ipText({"-4", "route", "get", "203.0.113.7", "mark", "0x566d"})
              .contains("via 192.0.2.1 dev " + rig->clientVeth()));
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  ENGINE_OK(engine, "removeDefaultRoute", std::nullopt);
  QVERIFY(!tunnelTable().contains("default"));

  ENGINE_OK(engine, "applyNetworkConfig",
            ChannelMap{{"dnsServers", QStringList{"10.77.0.1", "10.77.0.2"}},
                       {"routes", QStringList{"10.77.0.0/16"}},
                       {"mtu", 1300}});
  QVERIFY(ipText({"link", "show", _interface}).contains("mtu 1300"));
  QVERIFY(tunnelTable().contains("10.77.0.0/16"));
  QFile resolv(rig->clientResolvConf());
  QVERIFY(resolv.open(QIODevice::ReadOnly));
  QVERIFY(resolv.readAll().contains("nameserver 10.77.0.2"));

  ENGINE_OK(engine, "disconnect", std::nullopt);
  waitForStatus(engine, "disconnected");
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
  QVERIFY(greeting().isEmpty());
}

// A backend that hands out routes taking the client's LAN (192.0.2.0/24 here) or all traffic with
// split routing on - in the connect map and in a later network configuration - gets a tunnel
// without them, each dropped one logged.
void TstRealTunnel::hostileRoutesAreKeptInBounds() {
  LocalSocketTransport engine(_socket);
  ChannelMap map = connectMap(rig->serverKeys().publicKey, true);
  const QStringList hostile{"192.0.2.0/25", "192.0.2.128/25", "0.0.0.0/0", "0.0.0.0/1",
                            "128.0.0.0/1"};
  map.insert("routes", hostile + QStringList{"10.99.0.0/16"});
  ENGINE_OK(engine, "connect", map);
  waitForStatus(engine, "connected");
  ENGINE_OK(engine, "applyNetworkConfig",
            ChannelMap{{"dnsServers", QStringList{"10.77.0.1"}},
                       {"routes", QStringList{"192.0.2.64/26", "10.98.0.0/16"}},
                       {"mtu", 1380}});
  const QString table = tunnelTable();
  for (const char* kept : {"10.99.0.0/16", "10.98.0.0/16"})
    QVERIFY2(table.contains(QString::fromLatin1(kept) + " dev " + _interface), qPrintable(table));
  QVERIFY2(!table.contains("192.0.2.") && !table.contains("default") && !table.contains("/1 "),
           qPrintable(table));
  for (const QString& route : hostile + QStringList{"192.0.2.64/26"}) {
    QVERIFY2(_engine.output().contains("a route from outside is not installed: " + route.toUtf8()),
             qPrintable(route));
  }
  QVERIFY(!ipText({"-4", "route", "get", "192.0.2.1"}).contains(_interface));
  QVERIFY(!ipText({"-4", "route", "get", "203.0.113.7"}).contains(_interface));
  ENGINE_OK(engine, "disconnect", std::nullopt);
  waitForStatus(engine, "disconnected");
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
}

void TstRealTunnel::badInputChangesNothing_data() {
  QTest::addColumn<QString>("key");
  QTest::addColumn<QVariant>("value");
  QTest::addColumn<QString>("code");
  QTest::newRow("unparsable key") << "clientPrivateKey" << QVariant("not-a-key")
                                  << "WG_INVALID_KEY";
  QTest::newRow("short server key")
      << "serverPublicKey" << QVariant("c2hvcnQ=") << "WG_INVALID_KEY";
  QTest::newRow("address without prefix")
      << "clientIpAddress" << QVariant("10.77.0.10") << "INVALID_ADDRESS";
  // One value past each end of the valid range 1 to 65535; zero follows in the next row.
  QTest::newRow("port out of range") << "port" << QVariant(70000) << "INVALID_PORT";
  QTest::newRow("port zero") << "port" << QVariant(0) << "INVALID_PORT";
  QTest::newRow("DNS server not an address")
      << "dnsServers" << QVariant(QStringList{"dns.example"}) << "INVALID_DNS";
  QTest::newRow("route not a block")
      << "routes" << QVariant(QStringList{"192.168.77.0"}) << "INVALID_ROUTE";
  QTest::newRow("route with a bad length")
      << "routes" << QVariant(QStringList{"192.168.77.0/33"}) << "INVALID_ROUTE";
  // The number itself would be valid; it is the type that is refused, with a code different from
  // that of a port out of range.
  QTest::newRow("port as text") << "port" << QVariant("51820") << "INVALID_ARGUMENT";
}

void TstRealTunnel::badInputChangesNothing() {
  QFETCH(QString, key);
  QFETCH(QVariant, value);
  QFETCH(QString, code);
  LocalSocketTransport engine(_socket);
  ChannelMap map = connectMap(rig->serverKeys().publicKey, false);
  map.insert(key, value);
  QCOMPARE(channelErrorCode(engine, "connect", map), code);
  QCOMPARE(ENGINE_CALL(engine, "getStatus", std::nullopt).toString(), QString("disconnected"));
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
  // Without a tunnel there is nothing to apply to.
  QCOMPARE(channelErrorCode(engine, "applyDefaultRoute", std::nullopt), QString("NOT_CONNECTED"));
}

void TstRealTunnel::wrongServerKeyEndsInHandshakeError() {
  LocalSocketTransport engine(_socket);
  ENGINE_OK(engine, "connect", connectMap(netns::makeKeys().publicKey, false));
  QCOMPARE(ENGINE_CALL(engine, "getStatus", std::nullopt).toString(), QString("connecting"));
  waitForStatus(engine, "error");
  const QString lastError = ENGINE_CALL(engine, "getLastError", std::nullopt).toString();
  QVERIFY2(lastError.startsWith("WG_HANDSHAKE_TIMEOUT: no handshake with the WireGuard server "
                                "192.0.2.1:51820 within 4 s"),
           qPrintable(lastError));
  QVERIFY(!lastError.contains(rig->clientKeys().privateKey));
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
}

void TstRealTunnel::killedEngineIsCleanedUpByTheNext_data() {
  QTest::addColumn<bool>("midConnect");
  QTest::addColumn<bool>("reboot");
  QTest::newRow("while connected") << false << false;
  QTest::newRow("mid-connect") << true << false;
  // /run is empty after a reboot: only the state folder tells what to undo.
  QTest::newRow("while connected, then a reboot") << false << true;
}

void TstRealTunnel::killedEngineIsCleanedUpByTheNext() {
  QFETCH(bool, midConnect);
  QFETCH(bool, reboot);
  {
    LocalSocketTransport engine(_socket);
    // A wrong key keeps the attempt in "connecting" until the handshake limit.
    ENGINE_OK(
        engine, "connect",
        connectMap(midConnect ? netns::makeKeys().publicKey : rig->serverKeys().publicKey, false));
    if (!midConnect) waitForStatus(engine, "connected");
    ENGINE_OK(engine, "applyBypassRoutes", ChannelMap{{"routes", QStringList{"203.0.113.5"}}});
    // Mid-connect too the network is set up as soon as the interface exists.
    QTRY_VERIFY_WITH_TIMEOUT(networkState() != _before, kHandshakeLimitMs);
    QVERIFY(_engine.kill());
  }
  // wireguard-go dies with the engine, but the rules, the mark setting and the resolver stay.
  QVERIFY(networkState() != _before);
  if (reboot) QFile::remove(_socket);
  startEngine();
  // All of it is undone but the full tunnel's block, which holds until a client connects or
  // disconnects.
  static const QRegularExpression firewall(QStringLiteral("table inet varrowmede \\{.*?\\n\\}\\n"),
                                           QRegularExpression::DotMatchesEverythingOption);
  QString restarted = networkState();
  QCOMPARE(restarted.count(firewall), 1);
  restarted.remove(firewall);
  QVERIFY2(restarted == _before, qPrintable(netns::stateDifference(_before, restarted)));

  LocalSocketTransport engine(_socket);
  ENGINE_OK(engine, "connect", connectMap(rig->serverKeys().publicKey, true));
  waitForStatus(engine, "connected");
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  ENGINE_OK(engine, "disconnect", std::nullopt);
  waitForStatus(engine, "disconnected");
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
}

void TstRealTunnel::cliSeesAKilledEngineAndConnectsAgain() {
  const auto connectCli = [this] {
    return _site.runCli(
        {QStringLiteral("connect"), QStringLiteral("--protocol"), QStringLiteral("wireguard")});
  };
  auto cli = connectCli();
  QTRY_VERIFY2_WITH_TIMEOUT(
      cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(cli->transcript()), kEventLimitMs);

  // Another program may look at the tunnel but not take it over.
  LocalSocketTransport other(_socket);
  QCOMPARE(ENGINE_CALL(other, "getStatus", std::nullopt).toString(), QString("connected"));
  QCOMPARE(channelErrorCode(other, "disconnect", std::nullopt), QString("ENGINE_BUSY"));
  QCOMPARE(channelErrorCode(other, "connect", connectMap(rig->serverKeys().publicKey, true)),
           QString("ENGINE_BUSY"));

  QVERIFY(_engine.kill());
  // The client tells of the lost tunnel and ends with the status for it.
  QCOMPARE(cli->runToEnd(kEventLimitMs), 1);
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "status") && e.value(QStringLiteral("status")).toString() == "error";
  }),
           qPrintable(cli->transcript()));

  startEngine();
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
  auto again = connectCli();
  QTRY_VERIFY2_WITH_TIMEOUT(
      again->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(again->transcript()), kEventLimitMs);
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  ::kill(static_cast<pid_t>(again->cliPid()), SIGINT);
  QCOMPARE(again->runToEnd(), 0);
  QTRY_COMPARE_WITH_TIMEOUT(networkState(), _before, 5000);
}

// The laptop moves to another network: a new uplink on another subnet with another gateway, the
// old one down, while a full tunnel is up. Only the tunnel's own packets go around the tunnel,
// and they follow the new default route: the service answers again at once, nothing loops, the
// status says so meanwhile, and a bypass rule (by the main table, no gateway named) follows too.
void TstRealTunnel::movingUplinkKeepsTheTunnel() {
  const QString id = QString::number(::getpid() % 100000);
  const QString clientLink = QStringLiteral("vwmm") + id;
  const QString serverLink = QStringLiteral("vwmp") + id;
  const QString server = rig->serverNs();
  const auto ok = [](const QStringList& arguments) {
    return netns::ok(QStringLiteral("ip"), arguments);
  };
  QVERIFY(
      ok({"link", "add", clientLink, "type", "veth", "peer", "name", serverLink, "netns", server}));
  QVERIFY(ok({"addr", "add", "198.18.0.2/24", "dev", clientLink}));
  QVERIFY(ok({"link", "set", clientLink, "up"}));
  QVERIFY(ok({"-n", server, "addr", "add", "198.18.0.1/24", "dev", serverLink}));
  QVERIFY(ok({"-n", server, "link", "set", serverLink, "up"}));
  const auto moveBack = qScopeGuard([&] {
    ok({"link", "set", rig->clientVeth(), "up"});
    ok({"route", "replace", "default", "via", netns::kServerAddress});
    // Deleted already when the test got that far.
    netns::capture(QStringLiteral("ip"), {"link", "del", clientLink}, {}, /*quiet=*/true);
  });
  // Outside the tunnel, the server's own address says whom it sees.
  netns::HiddenServiceSettings outside;
  outside.address = netns::kServerAddress;
  outside.port = 8090;
  outside.acceptedBlock = 0;
  outside.acceptedMask = 0;
  outside.sayPeer = true;
  netns::HiddenService sayer;
  QVERIFY(sayer.start(QStringLiteral("/run/netns/") + server, outside));

  LocalSocketTransport engine(_socket);
  QStringList pushed;  // every status the engine pushed, in order
  engine.setEventSink([&pushed](const QString& event, const QVariantMap& data) {
    if (event == QLatin1String("status")) pushed << data.value("status").toString();
  });
  ENGINE_OK(engine, "connect", connectMap(rig->serverKeys().publicKey, false));
  waitForStatus(engine, "connected");
  ENGINE_OK(engine, "applyDefaultRoute", std::nullopt);
  ENGINE_OK(engine, "applyBypassRoutes", ChannelMap{{"routes", QStringList{"192.0.2.1/32"}}});
  pushed.clear();
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  QCOMPARE(greeting(netns::kServerAddress, 8090), QByteArray("hello 192.0.2.2\n"));

  // The move: the old link goes down (and its routes with it), the new gateway comes.
  QVERIFY(ok({"link", "set", rig->clientVeth(), "down"}));
  QVERIFY(ok({"route", "add", "default", "via", "198.18.0.1"}));
  QTRY_COMPARE_WITH_TIMEOUT(greeting(), QByteArray(netns::kGreeting), 5000);
  // Reconnecting (shown as connecting) until traffic came back, then connected.
  QTRY_COMPARE_WITH_TIMEOUT(pushed, (QStringList{"connecting", "connected"}), 5000);
  QCOMPARE(greeting(netns::kServerAddress, 8090), QByteArray("hello 198.18.0.2\n"));
  // No loop: wireguard-go sent what the traffic needed, not gigabytes.
  const QList<QByteArray> transfer =
      netns::capture("wg", {"show", _interface, "transfer"}).trimmed().split('\t');
  QVERIFY2(transfer.value(2).toLongLong() < 10 * 1024 * 1024, transfer.join(' ').constData());

  // And back.
  QVERIFY(ok({"link", "set", rig->clientVeth(), "up"}));
  QVERIFY(ok({"route", "replace", "default", "via", netns::kServerAddress}));
  QVERIFY(ok({"link", "del", clientLink}));
  QTRY_COMPARE_WITH_TIMEOUT(greeting(), QByteArray(netns::kGreeting), 5000);
  QTRY_COMPARE_WITH_TIMEOUT(ENGINE_CALL(engine, "getStatus", std::nullopt).toString(),
                            QString("connected"), 5000);
  ENGINE_OK(engine, "disconnect", std::nullopt);
  waitForStatus(engine, "disconnected");
  // (The old link's carrier comes back a moment after it is up again.)
  QTRY_COMPARE_WITH_TIMEOUT(networkState(), _before, 5000);
}

// A server that stops answering (its UDP dropped) is noticed within a few multiples of the
// engine's silence limit (2 s here; 15 s by default, which makes about 45 s); steady traffic is
// never taken for silence; once the server answers again a new connect works.
void TstRealTunnel::silentServerIsNoticed() {
  _engine.stop();
  startEngine({"--peer-silence-ms", "2000"});
  const auto restore = qScopeGuard([this] {
    // Gone already when the test got that far.
    netns::capture(
        QStringLiteral("ip"),
        {"netns", "exec", rig->serverNs(), "nft", "delete", "table", "inet", "vwmsilent"}, {},
        /*quiet=*/true);
    _engine.stop();
    startEngine();
  });
  LocalSocketTransport engine(_socket);
  ENGINE_OK(engine, "connect", connectMap(rig->serverKeys().publicKey, true));
  waitForStatus(engine, "connected");
  // Traffic for more than three silence limits: never "silent".
  QElapsedTimer busy;
  busy.start();
  QStringList seen;
  while (busy.elapsed() < 7000) {
    QCOMPARE(greeting(), QByteArray(netns::kGreeting));
    const QString status = ENGINE_CALL(engine, "getStatus", std::nullopt).toString();
    if (seen.isEmpty() || seen.last() != status) seen << status;
    QTest::qWait(200);
  }
  QCOMPARE(seen, QStringList{"connected"});

  const QByteArray silence =
      "table inet vwmsilent {\n"
      "  chain in { type filter hook input priority 0; udp dport 51820 drop; }\n"
      "  chain out { type filter hook output priority 0; udp sport 51820 drop; }\n"
      "}\n";
  QVERIFY(!netns::capture(QStringLiteral("ip"),
                          {"netns", "exec", rig->serverNs(), "nft", "-f", "-"}, silence)
               .isNull());
  // About 7 s of probing at these limits; a loaded two-core machine has taken more than 15.
  seen = statusesWhile(
      engine, [&] { return ENGINE_CALL(engine, "getStatus", std::nullopt).toString() == "error"; },
      30000);
  QVERIFY2(seen.endsWith("error") && seen.contains("connecting"), qPrintable(seen.join(',')));
  const QString lastError = ENGINE_CALL(engine, "getLastError", std::nullopt).toString();
  QVERIFY2(lastError.startsWith("WG_PEER_LOST: "), qPrintable(lastError));
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));

  QVERIFY(netns::ok(QStringLiteral("ip"), {"netns", "exec", rig->serverNs(), "nft", "delete",
                                           "table", "inet", "vwmsilent"}));
  ENGINE_OK(engine, "connect", connectMap(rig->serverKeys().publicKey, true));
  waitForStatus(engine, "connected");
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  ENGINE_OK(engine, "disconnect", std::nullopt);
  waitForStatus(engine, "disconnected");
}

// Without a resolver file the connect still works: the tunnel's file is made, and goes again.
void TstRealTunnel::missingResolverFileIsMadeAndRemoved() {
  QFile original(rig->clientResolvConf());
  QVERIFY(original.open(QIODevice::ReadOnly));
  const QByteArray content = original.readAll();
  original.close();
  QVERIFY(QFile::remove(rig->clientResolvConf()));
  const auto restore = qScopeGuard([&] {
    QFile file(rig->clientResolvConf());
    if (file.open(QIODevice::WriteOnly)) file.write(content);
  });
  LocalSocketTransport engine(_socket);
  ENGINE_OK(engine, "connect", connectMap(rig->serverKeys().publicKey, true));
  waitForStatus(engine, "connected");
  QFile made(rig->clientResolvConf());
  QVERIFY(made.open(QIODevice::ReadOnly));
  QVERIFY(made.readAll().contains("nameserver 10.77.0.1\n"));
  ENGINE_OK(engine, "disconnect", std::nullopt);
  waitForStatus(engine, "disconnected");
  QVERIFY(!QFile::exists(rig->clientResolvConf()));
}

// The statistics of a real tunnel, as `varrowmede-cli status` prints them: the counters grow
// with the traffic.
void TstRealTunnel::cliStatusCountsTheTraffic() {
  auto cli = _site.runCli(
      {QStringLiteral("connect"), QStringLiteral("--protocol"), QStringLiteral("wireguard")});
  QTRY_VERIFY2_WITH_TIMEOUT(
      cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(cli->transcript()), kEventLimitMs);
  const auto status = [this] {
    auto run = _site.runCli({QStringLiteral("status")});
    run->runToEnd();
    for (const QJsonObject& event : run->events()) {
      if (event.contains(QStringLiteral("state"))) return event;
    }
    return QJsonObject();
  };
  const QJsonObject before = status();
  QCOMPARE(before.value("state").toString(), QString("connected"));
  QCOMPARE(before.value("interface").toString(), _interface);
  QCOMPARE(before.value("address").toString(), QString("10.77.0.10/32"));
  QCOMPARE(before.value("endpoint").toString(), QString("192.0.2.1:51820"));
  QCOMPARE(before.value("transport").toString(), QString("wireguard-go"));
  QVERIFY(before.value("latestHandshake").isDouble() && before.value("connectedSince").isDouble());
  for (int i = 0; i < 20; ++i) QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  // The engine reads the counters about once a second.
  QJsonObject after;
  QTRY_VERIFY_WITH_TIMEOUT(
      (after = status()).value("rxBytes").toInteger() > before.value("rxBytes").toInteger() &&
          after.value("txBytes").toInteger() > before.value("txBytes").toInteger(),
      5000);
  ::kill(static_cast<pid_t>(cli->cliPid()), SIGINT);
  QCOMPARE(cli->runToEnd(), 0);
  QTRY_COMPARE_WITH_TIMEOUT(networkState(), _before, 5000);
}

int main(int argc, char* argv[]) {
  return netns::runInNamespaces<TstRealTunnel>(argc, argv, rig);
}

#include "tst_real_tunnel.moc"
