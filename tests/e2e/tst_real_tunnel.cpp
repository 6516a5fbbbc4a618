// Real WireGuard tunnels through the engine service, in network namespaces this test makes: the
// CLI signs in to the demo service, which hands out the keys of a wireguard-go peer in the
// "server" namespace, and connects; a service reachable only through the tunnel answers; routes,
// the default route, bypass routes, DNS and MTU are as asked; after disconnect, after a failed
// handshake and after a killed engine the client namespace is exactly as before.
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "core/services/local_socket_transport.h"
#include "demo_process.h"
#include "support/built_path.h"
#include "support/netns_rig.h"
#include "test_util.h"

using namespace e2e;

namespace {

constexpr int kHandshakeLimitMs = 4000;

netns::Rig* rig = nullptr;

QString networkState() {
  return netns::networkState(rig->clientResolvConf());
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

bool isChannelError(const QVariant& value) {
  return value.toString().startsWith(QLatin1String("channel error: "));
}

#define ENGINE_OK(transport, ...)                                       \
  do {                                                                  \
    const QVariant result_ = ENGINE_CALL(transport, __VA_ARGS__);       \
    QVERIFY2(!isChannelError(result_), qPrintable(result_.toString())); \
  } while (false)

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
  void wrongServerKeyEndsInHandshakeError();
  void killedEngineIsCleanedUpByTheNext_data();
  void killedEngineIsCleanedUpByTheNext();
  void cliSeesAKilledEngineAndConnectsAgain();

 private:
  void startEngine();
  ChannelMap connectMap(const QString& serverKey, bool splitRouting) const;
  void waitForStatus(LocalSocketTransport& transport, const QString& status);

  QTemporaryDir _dir;
  DemoSite _site;
  netns::EngineProcess _engine;
  QString _socket;
  QString _interface;
  QString _before;
  std::unique_ptr<netns::HiddenService> _hidden;
};

void TstRealTunnel::initTestCase() {
  QVERIFY(rig);
  requireSecretService();
  _hidden = std::make_unique<netns::HiddenService>();
  QVERIFY(_hidden->start(QStringLiteral("/run/netns/") + rig->serverNs()));
  QVERIFY2(greeting().isEmpty(), "the hidden service must not be reachable without a tunnel");
  _socket = _dir.filePath(QStringLiteral("engine.sock"));
  _interface = QStringLiteral("vwmt") + QString::number(::getpid() % 100000);
  _before = networkState();
  startEngine();

  // The demo's WireGuard node is the server namespace's peer.
  const QString peerFile = _dir.filePath(QStringLiteral("peer.json"));
  QFile peer(peerFile);
  QVERIFY(peer.open(QIODevice::WriteOnly));
  peer.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  peer.write(
      QJsonDocument(QJsonObject{
                        {"endpoint_address", netns::kServerAddress},
                        {"port", netns::kWireGuardPort},
                        {"server_public_key", rig->serverKeys().publicKey},
                        {"private_keys", QJsonObject{{"demo", rig->clientKeys().privateKey}}},
                    })
          .toJson());
  peer.close();
  _site.start(_dir.path(), {QStringLiteral("--route-blocks"), QStringLiteral("0"),
                            QStringLiteral("--wireguard-peer"), peerFile});
  _site.environment.insert(QStringLiteral("VARROWMEDE_ENGINE"),
                           QStringLiteral("socket:") + _socket);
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

void TstRealTunnel::startEngine() {
  QVERIFY2(
      _engine.start(builtPath(VARROWMEDE_ENGINED_PATH),
                    {"--socket", _socket, "--state-dir", _dir.filePath("state"), "--interface",
                     _interface, "--resolv-conf", rig->clientResolvConf(), "--handshake-timeout-ms",
                     QString::number(kHandshakeLimitMs), "--no-resolved"}),
      _engine.output().constData());
}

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

  // The service's routes and the bypass rule; the default route only when split routing is off.
  QTRY_VERIFY_WITH_TIMEOUT(
      ipText({"-4", "route", "show", "dev", _interface}).contains("10.77.0.0/16"), kEventLimitMs);
  const QString tunnelRoutes = ipText({"-4", "route", "show", "dev", _interface});
  QVERIFY2(tunnelRoutes.contains("192.168.77.0/24"), qPrintable(tunnelRoutes));
  QCOMPARE(tunnelRoutes.contains("0.0.0.0/1"), allTraffic);
  QCOMPARE(tunnelRoutes.contains("128.0.0.0/1"), allTraffic);
  const QString outside = ipText({"-4", "route", "show", "dev", rig->clientVeth()});
  QVERIFY2(outside.contains("198.51.100.0/24 via 192.0.2.1"), qPrintable(outside));
  QVERIFY2(outside.contains("default via 192.0.2.1"), qPrintable(outside));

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
    return ipText({"-4", "route", "show", "dev", rig->clientVeth(), "proto", "151"});
  };
  QString routes = bypass({"198.51.100.7", "203.0.113.*", "198.51.100.64/26", "localhost"});
  for (const char* expected : {"198.51.100.7 via 192.0.2.1", "203.0.113.0/24 via 192.0.2.1",
                               "198.51.100.64/26 via 192.0.2.1", "127.0.0.1 via 192.0.2.1"})
    QVERIFY2(routes.contains(expected), qPrintable(routes));
  // A new list replaces the old one.
  routes = bypass({"203.0.113.9"});
  QVERIFY2(routes.trimmed() == "203.0.113.9 via 192.0.2.1", qPrintable(routes));

  ENGINE_OK(engine, "applyDefaultRoute", std::nullopt);
  QString tunnel = ipText({"-4", "route", "show", "dev", _interface});
  QVERIFY(tunnel.contains("0.0.0.0/1") && tunnel.contains("128.0.0.0/1"));
  // The endpoint keeps its way out, and so traffic still flows.
  QVERIFY(
      ipText({"-4", "route", "get", netns::kServerAddress}).contains("dev " + rig->clientVeth()));
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  ENGINE_OK(engine, "removeDefaultRoute", std::nullopt);
  tunnel = ipText({"-4", "route", "show", "dev", _interface});
  QVERIFY(!tunnel.contains("0.0.0.0/1") && !tunnel.contains("128.0.0.0/1"));

  ENGINE_OK(engine, "applyNetworkConfig",
            ChannelMap{{"dnsServers", QStringList{"10.77.0.1", "10.77.0.2"}},
                       {"routes", QStringList{"10.77.0.0/16"}},
                       {"mtu", 1300}});
  QVERIFY(ipText({"link", "show", _interface}).contains("mtu 1300"));
  QVERIFY(ipText({"-4", "route", "show", "dev", _interface}).contains("10.77.0.0/16"));
  QFile resolv(rig->clientResolvConf());
  QVERIFY(resolv.open(QIODevice::ReadOnly));
  QVERIFY(resolv.readAll().contains("nameserver 10.77.0.2"));

  ENGINE_OK(engine, "disconnect", std::nullopt);
  waitForStatus(engine, "disconnected");
  QCOMPARE(networkState(), _before);
  QVERIFY(greeting().isEmpty());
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
  QTest::newRow("port out of range") << "port" << QVariant(70000) << "INVALID_PORT";
  QTest::newRow("port zero") << "port" << QVariant(0) << "INVALID_PORT";
  QTest::newRow("DNS server not an address")
      << "dnsServers" << QVariant(QStringList{"dns.example"}) << "INVALID_DNS";
  QTest::newRow("route not a block")
      << "routes" << QVariant(QStringList{"192.168.77.0"}) << "INVALID_ROUTE";
  QTest::newRow("route with a bad length")
      << "routes" << QVariant(QStringList{"192.168.77.0/33"}) << "INVALID_ROUTE";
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
  QCOMPARE(networkState(), _before);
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
  QCOMPARE(networkState(), _before);
}

void TstRealTunnel::killedEngineIsCleanedUpByTheNext_data() {
  QTest::addColumn<bool>("midConnect");
  QTest::newRow("while connected") << false;
  QTest::newRow("mid-connect") << true;
}

void TstRealTunnel::killedEngineIsCleanedUpByTheNext() {
  QFETCH(bool, midConnect);
  {
    LocalSocketTransport engine(_socket);
    // A wrong key keeps the attempt in "connecting" until the handshake limit.
    ENGINE_OK(
        engine, "connect",
        connectMap(midConnect ? netns::makeKeys().publicKey : rig->serverKeys().publicKey, false));
    if (!midConnect) waitForStatus(engine, "connected");
    ENGINE_OK(engine, "applyBypassRoutes", ChannelMap{{"routes", QStringList{"203.0.113.5"}}});
    QVERIFY(networkState() != _before);
    QVERIFY(_engine.kill());
  }
  // wireguard-go dies with the engine, but routes out of the tunnel and the resolver stay.
  QVERIFY(networkState() != _before);
  startEngine();
  QCOMPARE(networkState(), _before);

  LocalSocketTransport engine(_socket);
  ENGINE_OK(engine, "connect", connectMap(rig->serverKeys().publicKey, true));
  waitForStatus(engine, "connected");
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  ENGINE_OK(engine, "disconnect", std::nullopt);
  waitForStatus(engine, "disconnected");
  QCOMPARE(networkState(), _before);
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
  QCOMPARE(networkState(), _before);
  auto again = connectCli();
  QTRY_VERIFY2_WITH_TIMEOUT(
      again->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(again->transcript()), kEventLimitMs);
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  ::kill(static_cast<pid_t>(again->cliPid()), SIGINT);
  QCOMPARE(again->runToEnd(), 0);
  QTRY_COMPARE_WITH_TIMEOUT(networkState(), _before, 5000);
}

int main(int argc, char* argv[]) {
  return netns::runInNamespaces<TstRealTunnel>(argc, argv, rig);
}

#include "tst_real_tunnel.moc"
