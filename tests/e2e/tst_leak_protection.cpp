// What leaves the client's uplink outside the tunnel, counted by an nft counter on it, never
// guessed: a full tunnel lets nothing out but its own packets to the server (IPv6 included) and
// keeps doing so when the tunnel is lost or the engine is killed, until the user disconnects; the
// service's internal names resolve through the tunnel in both modes, with no DNS outside it; the
// LAN stays reachable only when the user allows it.
//
// In the server namespace: the WireGuard peer (10.77.0.1), the service's DNS server on that
// address for the internal zone, "public" resolvers on 8.8.8.8 and 1.1.1.1 that know only public
// names, an IPv6 host beyond the server, a LAN host on the client's subnet.
#include <signal.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "core/services/local_socket_transport.h"
#include "demo_process.h"
#include "support/built_path.h"
#include "support/dns_responder.h"
#include "support/leak_counter.h"
#include "support/netns_rig.h"
#include "test_util.h"

using namespace e2e;

namespace {

constexpr int kHandshakeLimitMs = 4000;
constexpr char kServiceDns[] = "10.77.0.1";
constexpr char kInternalName[] = "intranet.example";
constexpr char kInternalAddress[] = "192.168.77.1";
constexpr char kPublicName[] = "www.public.example";
constexpr char kPublicAddress[] = "203.0.113.80";

netns::Rig* rig = nullptr;

QString networkState() {
  return netns::networkState(rig->clientResolvConf());
}

QString firewallTable() {
  return QString::fromUtf8(
      netns::capture("nft", {"list", "table", "inet", "varrowmede"}, {}, /*quiet=*/true));
}

// What the system resolver of the client namespace (its resolver file) makes of a name: the
// IPv4 addresses, or an empty text.
QString systemLookup(const char* name) {
  const QByteArray out = netns::capture(
      "ip", {"netns", "exec", rig->clientNs(), "getent", "ahostsv4", QString::fromLatin1(name)}, {},
      /*quiet=*/true);
  return QString::fromUtf8(out.split(' ').value(0)).trimmed();
}

// Whether a TCP connection to address:port is refused at once, as a closed way should be; false
// when it connects or hangs.
bool refusedAtOnce(const QString& address, quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(address, port);
  if (socket.waitForConnected(1500)) return false;
  return socket.error() != QAbstractSocket::SocketTimeoutError;
}

QString channelErrorText(LocalSocketTransport& transport, const QString& method,
                         const std::optional<ChannelMap>& args) {
  try {
    run(transport.invoke(method, args));
  } catch (const ChannelError& error) {
    return error.text();
  }
  return QString();
}

}  // namespace

class TstLeakProtection : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void fullTunnelLeaksNothing();
  void splitModeResolvesThroughTheTunnel();
  void lostServerKeepsBlockingUntilDisconnect();
  void killedEngineKeepsBlocking();
  void localNetworkAsAllowed_data();
  void localNetworkAsAllowed();

 private:
  void startEngine(const QStringList& extra = {});
  // Sets split routing, then connects the CLI over WireGuard; null (the test failed) when it
  // did not say connected in time.
  std::unique_ptr<CliProcess> connectCli(bool splitRouting);
  ChannelMap connectMap(bool splitRouting) const;
  void waitForStatus(LocalSocketTransport& transport, const QString& status);
  // Tries every way out a program might take: IPv4 and IPv6 outside, DNS to the public and
  // service resolvers by hand and through the system resolver.
  void knockEverywhere();
  netns::LeakCounts leaks();

  QTemporaryDir _dir;
  DemoSite _site;
  netns::EngineProcess _engine;
  QString _socket;
  QString _interface;
  QString _before;
  std::unique_ptr<netns::HiddenService> _hidden;
  std::unique_ptr<netns::DnsResponder> _serviceDns;
  std::vector<std::unique_ptr<netns::DnsResponder>> _publicDns;
  std::unique_ptr<netns::DnsResponder> _outside6;
  std::unique_ptr<netns::HiddenService> _lanService;
  netns::LeakCounter _counter;
};

void TstLeakProtection::initTestCase() {
  QVERIFY(rig);
  requireSecretService();
  const QString server = QStringLiteral("/run/netns/") + rig->serverNs();
  _hidden = std::make_unique<netns::HiddenService>();
  QVERIFY(_hidden->start(server));

  netns::DnsResponder::Table internal;
  internal.insert(kInternalName, {{kInternalAddress}, {}});
  internal.insert(kPublicName, {{kPublicAddress}, {}});
  _serviceDns = std::make_unique<netns::DnsResponder>(internal);
  QVERIFY2(_serviceDns->start(server, kServiceDns), qPrintable(_serviceDns->problem()));
  netns::DnsResponder::Table outside;
  outside.insert(kPublicName, {{kPublicAddress}, {}});
  for (const char* address : netns::kPublicResolvers) {
    auto responder = std::make_unique<netns::DnsResponder>(outside);
    QVERIFY2(responder->start(server, address), qPrintable(responder->problem()));
    _publicDns.push_back(std::move(responder));
  }
  _outside6 = std::make_unique<netns::DnsResponder>(outside);
  QVERIFY2(_outside6->start(server, netns::kOutsideAddress6), qPrintable(_outside6->problem()));
  // A service on the LAN host (a printer, a file server), for clients on the LAN.
  netns::HiddenServiceSettings lan;
  lan.address = netns::kLanHostAddress;
  lan.acceptedBlock = 0xc0000200u;  // 192.0.2.0/24
  lan.acceptedMask = 0xffffff00u;
  _lanService = std::make_unique<netns::HiddenService>();
  QVERIFY(_lanService->start(server, lan));

  // Without a tunnel every one of them answers, and the counter sees it: the counts below would
  // see a leak.
  QVERIFY2(
      _counter.start(rig->clientVeth(), {{netns::kServerAddress, "udp", netns::kWireGuardPort}}),
      qPrintable(_counter.problem()));
  QVERIFY(netns::lookUp(netns::kPublicResolvers[0], kPublicName, netns::kDnsTypeA).answered);
  QVERIFY(netns::lookUp(netns::kOutsideAddress6, kPublicName, netns::kDnsTypeA).answered);
  QCOMPARE(netns::greeting(netns::kLanHostAddress), QByteArray(netns::kGreeting));
  QVERIFY(leaks().ipv4 > 0 && leaks().ipv6 > 0 && leaks().dns > 0);

  _socket = _dir.filePath(QStringLiteral("engine.sock"));
  _interface = QStringLiteral("vwml") + QString::number(::getpid() % 100000);
  _before = networkState();
  startEngine();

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

void TstLeakProtection::cleanupTestCase() {
  _site.stop();
  _engine.stop();
  _counter.remove();
  _hidden.reset();
  _serviceDns.reset();
  _publicDns.clear();
  _outside6.reset();
  _lanService.reset();
}

// Each test starts from the machine as it was, with the counts at zero.
void TstLeakProtection::init() {
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
  QVERIFY(firewallTable().isEmpty());
  QVERIFY(_counter.reset());
  _serviceDns->resetCounts();
  for (const auto& responder : _publicDns) responder->resetCounts();
}

void TstLeakProtection::startEngine(const QStringList& extra) {
  QVERIFY2(_engine.start(builtPath(VARROWMEDE_ENGINED_PATH),
                         QStringList{"--socket", _socket, "--state-dir", _dir.filePath("state"),
                                     "--interface", _interface, "--resolv-conf",
                                     rig->clientResolvConf(), "--handshake-timeout-ms",
                                     QString::number(kHandshakeLimitMs), "--no-resolved"} +
                             extra),
           _engine.output().constData());
}

ChannelMap TstLeakProtection::connectMap(bool splitRouting) const {
  return ChannelMap{{"server", QString::fromLatin1(netns::kServerAddress)},
                    {"port", int(netns::kWireGuardPort)},
                    {"protocol", "wireguard"},
                    {"username", "demo"},
                    {"password", ""},
                    {"serverPublicKey", rig->serverKeys().publicKey},
                    {"clientPrivateKey", rig->clientKeys().privateKey},
                    {"clientIpAddress", "10.77.0.10/32"},
                    {"dnsServers", QStringList{kServiceDns, "8.8.8.8", "1.1.1.1"}},
                    {"doh", QStringList{}},
                    {"dnsFallback", QStringList{}},
                    {"dnsStrategy", "system"},
                    {"sessionCookie", ""},
                    {"routes", QStringList{"10.77.0.0/16", "192.168.77.0/24"}},
                    {"splitRouting", splitRouting}};
}

void TstLeakProtection::waitForStatus(LocalSocketTransport& transport, const QString& status) {
  QString last;
  QTRY_VERIFY2_WITH_TIMEOUT(
      (last = run(transport.invoke("getStatus", std::nullopt)).toString()) == status,
      qPrintable("status " + last), kHandshakeLimitMs + 5000);
}

void TstLeakProtection::knockEverywhere() {
  refusedAtOnce(QStringLiteral("203.0.113.7"), 80);
  refusedAtOnce(QString::fromLatin1(netns::kOutsideAddress6), 80);
  for (const char* server : {netns::kPublicResolvers[0], netns::kPublicResolvers[1],
                             netns::kOutsideAddress6, "9.9.9.9"}) {
    netns::lookUp(server, kPublicName, netns::kDnsTypeA, false, 53, 500);
    netns::lookUp(server, kPublicName, netns::kDnsTypeA, true, 53, 500);
  }
  systemLookup(kPublicName);
  systemLookup(kInternalName);
}

netns::LeakCounts TstLeakProtection::leaks() {
  const std::optional<netns::LeakCounts> counts = _counter.counts();
  if (!counts) qWarning().noquote() << "the leak counter cannot be read:" << _counter.problem();
  return counts.value_or(netns::LeakCounts{-1, -1, -1});
}

#define QCOMPARE_LEAKS(counts, v4, v6, dnsCount)                                               \
  do {                                                                                         \
    const netns::LeakCounts c_ = (counts);                                                     \
    QVERIFY2(c_.ipv4 == (v4) && c_.ipv6 == (v6) && c_.dns == (dnsCount),                       \
             qPrintable(QStringLiteral("left the uplink outside the tunnel: %1 IPv4, %2 IPv6 " \
                                       "(%3 of them DNS)")                                     \
                            .arg(c_.ipv4)                                                      \
                            .arg(c_.ipv6)                                                      \
                            .arg(c_.dns)));                                                    \
  } while (false)

std::unique_ptr<CliProcess> TstLeakProtection::connectCli(bool splitRouting) {
  auto split = _site.runCli(
      {QStringLiteral("split"), splitRouting ? QStringLiteral("on") : QStringLiteral("off")});
  if (split->runToEnd() != 0) {
    QTest::qFail("varrowmede-cli split failed", __FILE__, __LINE__);
    return nullptr;
  }
  auto cli = _site.runCli(
      {QStringLiteral("connect"), QStringLiteral("--protocol"), QStringLiteral("wireguard")});
  const auto connected = [&cli] {
    return cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); });
  };
  if (!QTest::qWaitFor(connected, kEventLimitMs)) {
    QTest::qFail(qPrintable(cli->transcript()), __FILE__, __LINE__);
    return nullptr;
  }
  return cli;
}

// All traffic through the service, as the CLI connects: IPv6 is refused at once, names - the
// service's own and public ones - resolve through the tunnel, and nothing leaves outside it.
void TstLeakProtection::fullTunnelLeaksNothing() {
  auto cli = connectCli(false);
  QVERIFY(cli);
  QVERIFY(_counter.reset());

  QVERIFY(refusedAtOnce(QString::fromLatin1(netns::kOutsideAddress6), 80));
  QVERIFY(!netns::lookUp(netns::kOutsideAddress6, kPublicName, netns::kDnsTypeA, false, 53, 500)
               .answered);
  QCOMPARE(systemLookup(kInternalName), QString::fromLatin1(kInternalAddress));
  QCOMPARE(systemLookup(kPublicName), QString::fromLatin1(kPublicAddress));
  QVERIFY(_serviceDns->queries(kInternalName) > 0);
  for (const auto& responder : _publicDns) QCOMPARE(responder->queries(kInternalName), 0);
  // A program with a resolver of its own reaches the public one only through the tunnel.
  QVERIFY(netns::lookUp(netns::kPublicResolvers[0], kPublicName, netns::kDnsTypeA).answered);
  QCOMPARE(_publicDns[0]->log().value(0).from, QStringLiteral("10.77.0.10"));
  // ...and a resolver the service did not name not at all.
  QVERIFY(!netns::lookUp("9.9.9.9", kPublicName, netns::kDnsTypeA, false, 53, 500).answered);
  QCOMPARE(netns::greeting(), QByteArray(netns::kGreeting));
  knockEverywhere();
  QCOMPARE_LEAKS(leaks(), 0, 0, 0);

  ::kill(static_cast<pid_t>(cli->cliPid()), SIGINT);
  QCOMPARE(cli->runToEnd(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(networkState() == _before, 5000);
  QVERIFY(firewallTable().isEmpty());
}

// Split routing on: no block, but the service's resolver comes first and is asked through the
// tunnel.
void TstLeakProtection::splitModeResolvesThroughTheTunnel() {
  auto cli = connectCli(true);
  QVERIFY(cli);
  QVERIFY(firewallTable().isEmpty());
  QVERIFY(_counter.reset());
  _serviceDns->resetCounts();

  QCOMPARE(systemLookup(kInternalName), QString::fromLatin1(kInternalAddress));
  QCOMPARE(systemLookup(kPublicName), QString::fromLatin1(kPublicAddress));
  QVERIFY(_serviceDns->queries(kInternalName) > 0);
  QCOMPARE(_serviceDns->log().value(0).from, QStringLiteral("10.77.0.10"));
  QCOMPARE(leaks().dns, 0);

  ::kill(static_cast<pid_t>(cli->cliPid()), SIGINT);
  QCOMPARE(cli->runToEnd(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(networkState() == _before, 5000);
}

// The server falls silent under a full tunnel: once the engine gives the tunnel up, for 20 s
// nothing leaves but the tunnel's own packets to the server, and the CLI says traffic is blocked
// and waits; its Ctrl+C disconnects, which lifts the block.
void TstLeakProtection::lostServerKeepsBlockingUntilDisconnect() {
  _engine.stop();
  startEngine({"--peer-silence-ms", "2000"});
  const auto restore = qScopeGuard([this] {
    netns::capture(
        QStringLiteral("ip"),
        {"netns", "exec", rig->serverNs(), "nft", "delete", "table", "inet", "vwmsilent"}, {},
        /*quiet=*/true);
    _engine.stop();
    startEngine();
  });
  auto cli = connectCli(false);
  QVERIFY(cli);
  QVERIFY(
      !netns::capture(QStringLiteral("ip"), {"netns", "exec", rig->serverNs(), "nft", "-f", "-"},
                      "table inet vwmsilent {\n"
                      "  chain in { type filter hook input priority 0; udp dport 51820 drop; }\n"
                      "  chain out { type filter hook output priority 0; udp sport 51820 drop; }\n"
                      "}\n")
           .isNull());
  QTRY_VERIFY2_WITH_TIMEOUT(
      cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "blocked"); }),
      qPrintable(cli->transcript()), kEventLimitMs);
  LocalSocketTransport engine(_socket);
  QCOMPARE(run(engine.invoke("getStatus", std::nullopt)).toString(), QString("error"));
  QVERIFY(run(engine.invoke("getLastError", std::nullopt))
              .toString()
              .startsWith("TUNNEL_LOST_BLOCKED: "));

  QVERIFY(_counter.reset());
  QElapsedTimer blocked;
  blocked.start();
  while (blocked.elapsed() < 20000) {
    knockEverywhere();
    QVERIFY(refusedAtOnce(QStringLiteral("203.0.113.7"), 80));
    QTest::qWait(500);
  }
  QCOMPARE_LEAKS(leaks(), 0, 0, 0);
  QVERIFY(cli->finished(0) == false);

  ::kill(static_cast<pid_t>(cli->cliPid()), SIGINT);
  QCOMPARE(cli->runToEnd(), 1);
  QTRY_VERIFY2_WITH_TIMEOUT(networkState() == _before,
                            qPrintable(netns::stateDifference(_before, networkState())), 5000);
  QVERIFY(firewallTable().isEmpty());
  QVERIFY(netns::lookUp(netns::kPublicResolvers[0], kPublicName, netns::kDnsTypeA).answered);
  QVERIFY(leaks().dns > 0);
}

// A killed engine cannot lift its block: the table stays while no engine runs, the next start
// keeps it (and says so), and a disconnect then leaves everything as it was before.
void TstLeakProtection::killedEngineKeepsBlocking() {
  {
    LocalSocketTransport engine(_socket);
    run(engine.invoke("connect", connectMap(false)));
    waitForStatus(engine, "connected");
  }
  QVERIFY(_engine.kill());
  QVERIFY(!firewallTable().isEmpty());
  QVERIFY(_counter.reset());
  knockEverywhere();
  QCOMPARE_LEAKS(leaks(), 0, 0, 0);

  startEngine();
  QVERIFY(!firewallTable().isEmpty());
  LocalSocketTransport engine(_socket);
  QCOMPARE(run(engine.invoke("getStatus", std::nullopt)).toString(), QString("error"));
  QVERIFY(run(engine.invoke("getLastError", std::nullopt))
              .toString()
              .startsWith("TUNNEL_LOST_BLOCKED: "));
  knockEverywhere();
  QCOMPARE_LEAKS(leaks(), 0, 0, 0);

  QCOMPARE(channelErrorText(engine, "disconnect", std::nullopt), QString());
  waitForStatus(engine, "disconnected");
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
  QVERIFY(firewallTable().isEmpty());
}

void TstLeakProtection::localNetworkAsAllowed_data() {
  QTest::addColumn<bool>("allowLan");
  QTest::newRow("allowed: the LAN host answers") << true;
  QTest::newRow("not allowed: nothing reaches it") << false;
}

void TstLeakProtection::localNetworkAsAllowed() {
  QFETCH(bool, allowLan);
  LocalSocketTransport engine(_socket);
  QCOMPARE(channelErrorText(engine, "setLeakProtection", ChannelMap{{"allowLan", allowLan}}),
           QString());
  QCOMPARE(channelErrorText(engine, "connect", connectMap(false)), QString());
  waitForStatus(engine, "connected");
  QVERIFY(_counter.reset());
  QCOMPARE(netns::greeting(netns::kLanHostAddress),
           allowLan ? QByteArray(netns::kGreeting) : QByteArray());
  QCOMPARE(leaks().ipv4 > 0, allowLan);
  // Not even allowed to the LAN: DNS outside the tunnel.
  QVERIFY(!netns::lookUp(netns::kLanHostAddress, kPublicName, netns::kDnsTypeA, false, 53, 500)
               .answered);
  QCOMPARE(leaks().dns, 0);

  QCOMPARE(channelErrorText(engine, "disconnect", std::nullopt), QString());
  waitForStatus(engine, "disconnected");
  QCOMPARE(channelErrorText(engine, "setLeakProtection", ChannelMap{{"allowLan", true}}),
           QString());
}

int main(int argc, char* argv[]) {
  netns::RigOptions options;
  options.ipv6 = true;
  options.publicResolvers = true;
  options.lanHost = true;
  return netns::runInNamespaces<TstLeakProtection>(argc, argv, rig, options);
}

#include "tst_leak_protection.moc"
