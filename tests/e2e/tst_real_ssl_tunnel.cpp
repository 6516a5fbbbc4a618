// Real SSL-VPN tunnels through the engine service, in network namespaces this test makes: ocserv
// and the demo's gateway alone (the front of ocserv) in the "server" namespace, where a real
// gateway would stand; the rest of the demo (the backend) on the client's loopback, and the
// engine service and the CLI in the "client" namespace, where this test runs. So in a full
// tunnel the client's only connection outside the tunnel is the one to the gateway. The CLI signs
// in on the gateway's web form and the engine carries the tunnel with the cookie: a service
// reachable only through the tunnel answers, routes and DNS are set, and after disconnect, a
// refused cookie, an untrusted certificate, a lost server and a killed engine the client namespace
// is exactly as before.
#include <signal.h>

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "core/services/local_socket_transport.h"
#include "demo_process.h"
#include "ocserv_rig.h"
#include "support/built_path.h"
#include "support/netns_rig.h"
#include "test_util.h"

using namespace e2e;

namespace {

constexpr char kHidden[] = "192.168.88.1";
// Given both to ocserv and to the demo service's --ocserv option; the two must agree or the
// gateway has nothing behind it.
constexpr quint16 kOcservPort = 4443;

// main hands this to runInNamespaces, and initTestCase checks that it is set before anything uses
// it.
netns::Rig* rig = nullptr;

// One text for the whole state, so a test can compare it with _before in a single step.
QString networkState() {
  return netns::networkState(rig->clientResolvConf());
}

// Empty when the hidden service does not answer, which is how the tests see that there is no
// tunnel.
QByteArray greeting() {
  return netns::greeting(kHidden);
}

using netns::ipText;

// Makes one text of a result or a thrown ChannelError, so a test can compare either. A call
// without a result gives an empty string; that is why a connect that was taken on is compared with
// QString().
QString callText(LocalSocketTransport& engine, const QString& method,
                 const std::optional<ChannelMap>& args = std::nullopt) {
  try {
    return run(engine.invoke(method, args)).toString();
  } catch (const ChannelError& error) {
    return QStringLiteral("channel error: ") + error.text();
  }
}

}  // namespace

class TstRealSslTunnel : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void cliConnectsThroughTheTunnel();
  void engineRefuses_data();
  void engineRefuses();
  void killedEngineIsCleanedUpByTheNext();
  void hostileGatewayIsKeptInBounds_data();
  void hostileGatewayIsKeptInBounds();
  void silentServerIsNoticed_data();
  void silentServerIsNoticed();
  // Last: the server does not come back.
  void lostServerLeavesConnected();

 private:
  void startEngine(bool trustDemo = true, const QStringList& extra = {});
  QString freshCookie();
  ChannelMap connectMap(const QString& cookieText) const;
  QString waitForFinalStatus(LocalSocketTransport& engine);
  static ocserv_rig::Settings ocservSettings();

  QTemporaryDir _dir;
  GatewayDemo _gatewayDemo;
  DemoSite _site;
  ocserv_rig::Server _ocserv;
  QString _ocservDir;
  netns::EngineProcess _engine;
  QString _socket;
  QString _interface;
  QString _before;
  QString _gateway;  // https://192.0.2.1:PORT, the demo's front of ocserv
  std::unique_ptr<netns::HiddenService> _hidden;
  QNetworkAccessManager _network;
};

void TstRealSslTunnel::initTestCase() {
  QVERIFY(rig);
  requireSecretService();
  const QString server = rig->serverNs();
  QVERIFY(netns::ok(
      "ip", {"-n", server, "addr", "add", QString::fromLatin1(kHidden) + "/32", "dev", "lo"}));
  netns::HiddenServiceSettings hidden;
  hidden.address = kHidden;
  hidden.acceptedBlock = 0x0a580000u;  // 10.88.0.0/16, ocserv's clients
  _hidden = std::make_unique<netns::HiddenService>();
  QVERIFY(_hidden->start(QStringLiteral("/run/netns/") + server, hidden));
  QVERIFY2(greeting().isEmpty(), "the hidden service must not answer without a tunnel");

  // ocserv's workers run as nobody and walk its folder.
  QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner | QFileDevice::ExeOther);
  const QString ocservDir = _dir.filePath(QStringLiteral("ocserv"));
  QVERIFY(QDir().mkpath(ocservDir));
  _ocservDir = ocservDir;
  QVERIFY(_ocserv.start(ocservDir, server, ocservSettings()));

  _gatewayDemo.start(
      {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), server},
      _dir.filePath(QStringLiteral("gateway")), QString::fromLatin1(netns::kServerAddress),
      {QStringLiteral("--ocserv"),
       QStringLiteral("%1:%2").arg(netns::kServerAddress).arg(kOcservPort),
       QStringLiteral("--ocserv-ca"), _ocserv.caFile(), QStringLiteral("--verbose")});
  if (QTest::currentTestFailed()) return;
  _gateway = _gatewayDemo.url;
  _site.start(_dir.path(), {QStringLiteral("--route-blocks"), QStringLiteral("0"),
                            QStringLiteral("--ssl-gateway"), _gateway});
  if (QTest::currentTestFailed()) return;
  // The client trusts both demos' authorities: the backend's and the gateway's.
  const QString trusted = _dir.filePath(QStringLiteral("trusted.pem"));
  QFile both(trusted);
  QVERIFY(both.open(QIODevice::WriteOnly));
  for (const QString& ca : {_site.caFile, _gatewayDemo.caFile}) {
    QFile file(ca);
    QVERIFY(file.open(QIODevice::ReadOnly));
    both.write(file.readAll());
  }
  both.close();
  _site.environment.insert(QStringLiteral("VARROWMEDE_EXTRA_CA"), trusted);

  _socket = _dir.filePath(QStringLiteral("engine.sock"));
  _interface = QStringLiteral("vwmu") + QString::number(::getpid() % 100000);
  _before = networkState();
  startEngine();
  _site.environment.insert(QStringLiteral("VARROWMEDE_ENGINE"),
                           QStringLiteral("socket:") + _socket);
  auto add = _site.runCli({QStringLiteral("add"), _site.serviceAddress,
                           QStringLiteral("--username"), QStringLiteral("demo")},
                          "demo-pass\n");
  QCOMPARE(add->runToEnd(), 0);
  _network.setProxy(QNetworkProxy::NoProxy);
}

ocserv_rig::Settings TstRealSslTunnel::ocservSettings() {
  ocserv_rig::Settings settings;
  settings.listenAddress = QString::fromLatin1(netns::kServerAddress);
  settings.port = kOcservPort;
  settings.accounts = {{QStringLiteral("demo"), QStringLiteral("demo-pass")}};
  return settings;
}

void TstRealSslTunnel::cleanupTestCase() {
  _engine.stop();
  _site.stop();
  _gatewayDemo.stop();
  _ocserv.stop();
  _hidden.reset();
}

void TstRealSslTunnel::startEngine(bool trustDemo, const QStringList& extra) {
  QStringList arguments =
      QStringList{"--socket",     _socket,    "--state-dir",   _dir.filePath("state"),
                  "--interface",  _interface, "--resolv-conf", rig->clientResolvConf(),
                  "--no-resolved"} +
      extra;
  if (trustDemo) arguments += {QStringLiteral("--extra-ca"), _gatewayDemo.caFile};
  QVERIFY2(_engine.start(builtPath(VARROWMEDE_ENGINED_PATH), arguments),
           _engine.output().constData());
}

// The gateway's web sign-in as the client makes it: the page's token, then the form. Each
// cookie serves one session.
QString TstRealSslTunnel::freshCookie() {
  const auto fetch = [this](const QString& path, const QByteArray& form) {
    QNetworkRequest request(QUrl(_gateway + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(_gatewayDemo.caFile);
    request.setSslConfiguration(tls);
    std::unique_ptr<QNetworkReply> reply;
    if (form.isNull()) {
      reply.reset(_network.get(request));
    } else {
      request.setHeader(QNetworkRequest::ContentTypeHeader,
                        QByteArray("application/x-www-form-urlencoded"));
      reply.reset(_network.post(request, form));
    }
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished()) done.wait(kEventLimitMs);
    return std::make_pair(
        reply->readAll(),
        reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>());
  };
  const QString token = QRegularExpression(R"re(name="csrf_token"\s+[^>]*value="([^"]*)")re")
                            .match(QString::fromUtf8(fetch("/+CSCOE+/logon.html", {}).first))
                            .captured(1);
  const auto [body, cookies] =
      fetch("/+webvpn+/index.html",
            "tgroup=&next=&tgcookieset=&csrf_token=" + QUrl::toPercentEncoding(token) +
                "&username=demo&password=demo-pass&Login=Login");
  for (const QNetworkCookie& cookie : cookies) {
    if (cookie.name() == "webvpn" && !cookie.value().isEmpty())
      return QStringLiteral("webvpnlogin=1; webvpn=") + QString::fromLatin1(cookie.value());
  }
  return QString();
}

// Server and port are those of the demo's gateway, not of ocserv behind it. The key and address
// fields stay empty, as an SSL session is opened with the cookie.
ChannelMap TstRealSslTunnel::connectMap(const QString& cookieText) const {
  return ChannelMap{{"server", QString::fromLatin1(netns::kServerAddress)},
                    {"port", QUrl(_gateway).port()},
                    {"protocol", "ssl"},
                    {"username", "demo"},
                    {"password", "demo-pass"},
                    {"serverPublicKey", ""},
                    {"clientPrivateKey", ""},
                    {"clientIpAddress", ""},
                    {"dnsServers", QStringList{}},
                    {"doh", QStringList{}},
                    {"dnsFallback", QStringList{}},
                    {"dnsStrategy", "system"},
                    {"sessionCookie", cookieText},
                    {"routes", QStringList{}},
                    {"splitRouting", true}};
}

// Asks until the status is something other than "connecting". The result of the wait is dropped on
// purpose: after a timeout the status is still "connecting", and the caller's comparison fails
// with that text.
QString TstRealSslTunnel::waitForFinalStatus(LocalSocketTransport& engine) {
  QString status;
  (void)QTest::qWaitFor([&] { return (status = callText(engine, "getStatus")) != "connecting"; },
                        kEventLimitMs);
  return status;
}

void TstRealSslTunnel::cliConnectsThroughTheTunnel() {
  auto split = _site.runCli({QStringLiteral("split"), QStringLiteral("off")});
  QCOMPARE(split->runToEnd(), 0);
  auto cli = _site.runCli(
      {QStringLiteral("connect"), QStringLiteral("--protocol"), QStringLiteral("ssl")});
  QTRY_VERIFY2_WITH_TIMEOUT(
      cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(cli->transcript() + "\nengine:\n" + _engine.output()), kEventLimitMs);
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  // The tunnel goes through the gateway in the server namespace.
  QVERIFY2(_gatewayDemo.said().contains("gateway tunnel open"), _gatewayDemo.said().constData());

  // The server's route and the client's in the tunnel's own table with the default route (all
  // traffic), and the tunnel's own packets (marked) kept out of it: their way out is the main
  // table's.
  const auto table = [] { return ipText({"-4", "route", "show", "table", "22125"}); };
  QTRY_VERIFY_WITH_TIMEOUT(table().contains("10.77.0.0/16"), kEventLimitMs);
  for (const char* expected : {"192.168.88.0/24", "default"})
    QVERIFY2(table().contains(QString::fromLatin1(expected) + " dev " + _interface),
             qPrintable(table()));
  // (The server is on the client's own subnet here, which stays outside the tunnel as every
  // local network does: an address beyond the gateway shows the rule.)
  QVERIFY(ipText({"-4", "route", "get", "203.0.113.7"}).contains("dev " + _interface));
  QVERIFY(ipText({"-4", "route", "get", "203.0.113.7", "mark", "0x566d"})
              .contains("via 192.0.2.1 dev " + rig->clientVeth()));
  QFile resolv(rig->clientResolvConf());
  QVERIFY(resolv.open(QIODevice::ReadOnly));
  const QByteArray resolver = resolv.readAll();
  // The gateway's own server first, then the client's list (the service's resolver first, then
  // the public ones); the resolver file holds three.
  QVERIFY2(resolver.contains("nameserver 10.88.0.1\nnameserver 10.77.0.1\nnameserver 8.8.8.8\n") &&
               resolver.count("nameserver ") == 3 && !resolver.contains("192.0.2.53"),
           resolver.constData());

  ::kill(static_cast<pid_t>(cli->cliPid()), SIGINT);
  QCOMPARE(cli->runToEnd(), 0);
  QTRY_COMPARE_WITH_TIMEOUT(networkState(), _before, 5000);
  QVERIFY(greeting().isEmpty());
}

void TstRealSslTunnel::engineRefuses_data() {
  // Each row spoils one thing and keeps the other good, so the error code can have only one cause.
  QTest::addColumn<bool>("goodCookie");
  QTest::addColumn<bool>("trustDemo");
  QTest::addColumn<QString>("code");
  QTest::newRow("a cookie the server does not know") << false << true << "SSL_COOKIE_REJECTED";
  QTest::newRow("a certificate from an untrusted authority")
      << true << false << "SSL_CERT_UNTRUSTED";
}

void TstRealSslTunnel::engineRefuses() {
  QFETCH(bool, goodCookie);
  QFETCH(bool, trustDemo);
  QFETCH(QString, code);
  if (!trustDemo) {
    _engine.stop();
    startEngine(false);
  }
  const QString cookie = goodCookie ? freshCookie() : QStringLiteral("webvpn=A1B2C3D4E5F6");
  QVERIFY(!cookie.isEmpty());
  LocalSocketTransport engine(_socket);
  QCOMPARE(callText(engine, "connect", connectMap(cookie)), QString());
  QCOMPARE(waitForFinalStatus(engine), QString("error"));
  const QString lastError = callText(engine, "getLastError");
  QVERIFY2(lastError.startsWith(code + ": "), qPrintable(lastError));
  QVERIFY(!lastError.contains(cookie.section("webvpn=", 1)));
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
  if (!trustDemo) {
    _engine.stop();
    startEngine();
  }
}

void TstRealSslTunnel::lostServerLeavesConnected() {
  LocalSocketTransport engine(_socket);
  QCOMPARE(callText(engine, "connect", connectMap(freshCookie())), QString());
  QCOMPARE(waitForFinalStatus(engine), QString("connected"));
  QCOMPARE(greeting(), QByteArray(netns::kGreeting));
  _ocserv.stop();
  // The library tries to get the session back for a while, then gives up.
  QString status;
  QTRY_VERIFY_WITH_TIMEOUT((status = callText(engine, "getStatus")) != "connected", 60000);
  QTRY_COMPARE_WITH_TIMEOUT(callText(engine, "getStatus"), QString("error"), 60000);
  QVERIFY2(callText(engine, "getLastError").startsWith("SSL_SERVER_LOST: "),
           qPrintable(callText(engine, "getLastError")));
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
}

void TstRealSslTunnel::killedEngineIsCleanedUpByTheNext() {
  {
    LocalSocketTransport engine(_socket);
    QCOMPARE(callText(engine, "connect", connectMap(freshCookie())), QString());
    QCOMPARE(waitForFinalStatus(engine), QString("connected"));
    QVERIFY(_engine.kill());
  }
  startEngine();
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));

  // Killed while still connecting: the next one cleans up as well.
  {
    LocalSocketTransport engine(_socket);
    QCOMPARE(callText(engine, "connect", connectMap(freshCookie())), QString());
    QVERIFY(_engine.kill());
  }
  startEngine();
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
  // The engine's own output never held a cookie.
  QVERIFY(!_engine.output().contains("webvpn="));
}

// A gateway that pushes routes taking the client's LAN (192.0.2.0/24 here) or, in halves, all
// traffic with split routing on gets a tunnel without them; one that pushes an MTU too small for
// IP gets no tunnel.
void TstRealSslTunnel::hostileGatewayIsKeptInBounds_data() {
  QTest::addColumn<QStringList>("routes");
  QTest::addColumn<int>("mtu");
  QTest::addColumn<QString>("outcome");
  QTest::newRow("the LAN in halves")
      << QStringList{"192.0.2.0/25", "192.0.2.128/25", "10.99.0.0/16"} << 0 << "connected";
  QTest::newRow("all traffic in halves")
      << QStringList{"0.0.0.0/1", "128.0.0.0/1", "10.99.0.0/16"} << 0 << "connected";
  QTest::newRow("MTU 100") << QStringList{"10.99.0.0/16"} << 100 << "INVALID_MTU";
}

void TstRealSslTunnel::hostileGatewayIsKeptInBounds() {
  QFETCH(QStringList, routes);
  QFETCH(int, mtu);
  QFETCH(QString, outcome);
  _ocserv.stop();
  const auto restore = qScopeGuard([this] {
    _ocserv.stop();
    QVERIFY(_ocserv.start(_ocservDir, rig->serverNs(), ocservSettings()));
  });
  ocserv_rig::Settings hostile = ocservSettings();
  hostile.routes = routes;
  hostile.mtu = mtu;
  QVERIFY(_ocserv.start(_ocservDir, rig->serverNs(), hostile));

  const QString cookie = freshCookie();
  QVERIFY2(!cookie.isEmpty(), _gatewayDemo.said().right(2000).constData());
  LocalSocketTransport engine(_socket);
  QCOMPARE(callText(engine, "connect", connectMap(cookie)), QString());
  const QString status = waitForFinalStatus(engine);
  if (outcome != QLatin1String("connected")) {
    QCOMPARE(status, QString("error"));
    const QString lastError = callText(engine, "getLastError");
    QVERIFY2(lastError.startsWith(outcome + ": "), qPrintable(lastError));
    QVERIFY2(networkState() == _before,
             qPrintable(netns::stateDifference(_before, networkState())));
    return;
  }
  QCOMPARE(status, QString("connected"));
  const QString table = ipText({"-4", "route", "show", "table", "22125"});
  QVERIFY2(table.contains("10.99.0.0/16 dev " + _interface), qPrintable(table));
  for (const QString& route : routes.mid(0, 2)) {
    QVERIFY2(!table.contains(route), qPrintable(table));
    QVERIFY2(_engine.output().contains("a route from outside is not installed: " + route.toUtf8()),
             _engine.output().constData());
  }
  QVERIFY2(!ipText({"-4", "route", "get", "192.0.2.1"}).contains(_interface),
           "the LAN went into the tunnel");
  QVERIFY2(!ipText({"-4", "route", "get", "203.0.113.7"}).contains(_interface),
           "all traffic went into the tunnel with split routing on");
  QCOMPARE(callText(engine, "disconnect"), QString());
  QTRY_COMPARE_WITH_TIMEOUT(callText(engine, "getStatus"), QString("disconnected"), kEventLimitMs);
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
}

// The gateway falls silent: the library's dead-peer detection notices (2 s here, 15 s by
// default), the status leaves "connected" while it tries to get the session back (3 s here, 30 s
// by default), then SSL_SERVER_LOST - also when the attempts to connect again get no answer at
// all, which would make the library wait for the system's connect timeout.
void TstRealSslTunnel::silentServerIsNoticed_data() {
  QTest::addColumn<QString>("newConnections");
  QTest::newRow("new connections refused") << "reject with tcp reset";
  QTest::newRow("new connections dropped") << "drop";
}

void TstRealSslTunnel::silentServerIsNoticed() {
  QFETCH(QString, newConnections);
  _engine.stop();
  startEngine(true, {"--ssl-dead-peer-s", "2", "--ssl-reconnect-s", "3"});
  const QString port = QString::number(QUrl(_gateway).port());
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
  QStringList pushed;
  engine.setEventSink([&pushed](const QString& event, const QVariantMap& data) {
    if (event == QLatin1String("status")) pushed << data.value("status").toString();
  });
  QCOMPARE(callText(engine, "connect", connectMap(freshCookie())), QString());
  QCOMPARE(waitForFinalStatus(engine), QString("connected"));
  // What the gateway sends on the session is dropped, and what a new connection gets is chosen.
  const QByteArray silence = QStringLiteral(
                                 "table inet vwmsilent {\n"
                                 "  chain out { type filter hook output priority 0;\n"
                                 "    tcp sport %1 ct state established drop; }\n"
                                 "  chain in { type filter hook input priority 0;\n"
                                 "    tcp dport %1 ct state new %2;\n"
                                 "    tcp dport %1 drop; }\n"
                                 "}\n")
                                 .arg(port, newConnections)
                                 .toLatin1();
  QVERIFY(!netns::capture(QStringLiteral("ip"),
                          {"netns", "exec", rig->serverNs(), "nft", "-f", "-"}, silence)
               .isNull());
  pushed.clear();
  QTRY_COMPARE_WITH_TIMEOUT(callText(engine, "getStatus"), QString("error"), 30000);
  QCOMPARE(pushed, (QStringList{"connecting", "error"}));
  const QString lastError = callText(engine, "getLastError");
  QVERIFY2(lastError.startsWith("SSL_SERVER_LOST: "), qPrintable(lastError));
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
}

int main(int argc, char* argv[]) {
  return netns::runInNamespaces<TstRealSslTunnel>(argc, argv, rig,
                                                  netns::RigOptions::withoutWireGuard());
}

#include "tst_real_ssl_tunnel.moc"
