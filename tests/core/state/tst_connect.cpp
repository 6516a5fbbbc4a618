/*
 * Drives an AppController through connecting, losing the tunnel and disconnecting, against a fake
 * backend and a simulated engine, and checks the status, the error text, the engine's calls and
 * the log. Tests that connect build a Connected fixture, which prepares the backend, shortens the
 * time limits and signs in. They then bend the engine through its knobs or by forcing a state, and
 * run connect. Backend data has to be in place before the sign-in or request that reads it, and
 * knobs before the call they affect. Statuses arrive later through events, hence the QTRY checks.
 * Some tests leave engine calls hanging and release them later, to put an event between two steps
 * of an attempt.
 */
#include <QtTest>

#include "controller_rig.h"
#include "core/common/async.h"
#include "core/common/errors.h"
#include "support/app_controller_test_access.h"
#include "support/test_certificates.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

const QString kFailed = QStringLiteral("连接失败");

// A signed-in controller with short time limits; the backend's only node is WireGuard at a
// loopback address, so nothing is resolved.
struct Connected {
  // The rig is built on the backend, so the backend is declared first and destroyed last.
  FakeBackend backend;
  std::unique_ptr<ControllerRig> rig;

  explicit Connected(std::function<void(FakeBackend&)> prepare = {}) {
    backend.node.insert("url", "127.0.0.1");
    backend.liInfo.insert("nodes", QJsonArray{backend.node});
    // The callback runs after the loopback node is in place and before the sign-in. It can
    // therefore start from b.node and replace what the sign-in will read.
    if (prepare) prepare(backend);
    rig = std::make_unique<ControllerRig>(backend);
    AppController::Timing& t = rig->c().timing;
    // The limits are staggered: the connect call (400 ms) and the wait for a final state (600 ms)
    // together take 1000 ms, less than the 1500 ms of the watchdog. An attempt that gets stuck
    // thus normally ends by itself, and tests of the watchdog have to change these values.
    t.connectCallLimit = 400ms;
    t.statusQueryLimit = 100ms;
    t.terminalWait = 600ms;
    t.statusQueryGap = 20ms;
    t.watchdog = 1500ms;
    t.disconnectLimit = 200ms;
    run(rig->c().login(backend.url(), "alice", "alice-pw"));
    QVERIFY(rig->c().loggedIn());
  }
  AppController& c() { return rig->c(); }
  SimulatedEngine& engine() { return rig->engine; }
};

}  // namespace

class TstConnect : public QObject {
  Q_OBJECT

 private slots:
  // Each row is a reason to give up before the engine is asked to connect. The missing node is
  // worded as a request to the user and has no failure prefix, unlike the other rows.
  void preconditions_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no node") << "no-node"
                             << "请先选择接入节点";
    QTest::newRow("node address empty") << "empty-url" << kFailed + ": 节点地址为空";
    QTest::newRow("wireguard keys missing")
        << "no-wg" << kFailed + ": WireGuard 客户端配置缺失（私钥或地址为空）";
    QTest::newRow("not elevated")
        << "not-elevated"
        << kFailed + ": 请以管理员身份运行客户端（右键程序图标→以管理员身份运行）";
    QTest::newRow("rights check fails")
        << "rights-error" << kFailed + ": 权限检查失败: DENIED: no access";
  }
  void preconditions() {
    QFETCH(QString, scenario);
    QFETCH(QString, expected);
    Connected s([&](FakeBackend& b) {
      if (scenario == "no-node") {
        // Both the description and the network configuration can list nodes, so both lists are
        // emptied to leave nothing to select.
        b.liInfo.insert("nodes", QJsonArray{});
        b.networkConfig.insert("nodes", QJsonArray{});
      }
      if (scenario == "empty-url") {
        QJsonObject node = b.node;
        // An address made only of spaces must be treated like an empty one.
        node.insert("url", "  ");
        b.liInfo.insert("nodes", QJsonArray{node});
      }
      // The WireGuard private key and tunnel address come from the user configuration, so an empty
      // object leaves both missing.
      if (scenario == "no-wg") b.userConfig = QJsonObject{};
    });
    // The rights are asked for during connect, not at sign-in, so it is early enough to set the
    // engine's answer here.
    if (scenario == "not-elevated") s.engine().knobs.elevationAnswer = false;
    if (scenario == "rights-error") {
      s.engine().knobs.methodErrors.insert("isElevated", ChannelError("DENIED", "no access"));
    }
    QSignalSpy changed(&s.c(), &AppController::changed);
    run(s.c().connect());
    QCOMPARE(s.c().lastError().value_or(QString()), expected);
    QVERIFY(!s.c().busy());
    QCOMPARE(s.c().status(), VpnStatus::disconnected);
    // The refusal arrives in a single notification. Announcing a busy phase first would need a
    // second one and make the screens flicker.
    QCOMPARE(changed.count(), 1);
    QVERIFY(!s.engine().methodsCalled().contains("connect"));
  }

  void connectWhileBusyDoesNothing() {
    Connected s;
    // Only the activity mark is set, no attempt is running. The missing isElevated call shows that
    // connect returned before its first question to the engine.
    AppControllerTestAccess::of(s.c())._setActivity(AppController::Activity::connecting);
    QSignalSpy changed(&s.c(), &AppController::changed);
    run(s.c().connect());
    QCOMPARE(changed.count(), 0);
    QVERIFY(!s.engine().methodsCalled().contains("isElevated"));
  }

  void probeFailureEndsTheAttempt() {
    Connected s;
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is then stored in the task and thrown where the controller awaits it, as with a
    // real probe, instead of leaving the call itself.
    s.c().networkProbe = [](std::chrono::milliseconds) -> QCoro::Task<QList<QHostAddress>> {
      throw SocketError("no route");
      co_return {};
    };
    // The sign-in may have fetched the configuration already, so the count is compared with its
    // value before the attempt, not with zero.
    const int configCalls = s.backend.requests("/api/v1/vpn/network-config").size();
    run(s.c().connect());
    QCOMPARE(s.c().lastError().value_or(QString()), QString("当前设备网络不可用"));
    QCOMPARE(s.c().status(), VpnStatus::disconnected);
    QVERIFY(!s.c().busy());
    QCOMPARE(s.backend.requests("/api/v1/vpn/network-config").size(), configCalls);
  }

  void successfulWireGuardConnect() {
    Connected s([](FakeBackend& b) {
      b.networkConfig.insert("dns_servers", QJsonArray{"10.9.9.9", "8.8.8.8"});
    });
    // With split routing off the whole traffic goes through the tunnel, which is why a default
    // route is expected below.
    AppControllerTestAccess::of(s.c())._setSplitRoutingEnabled(false);
    // addSplitRoute returns an error text, or nothing when the rule was accepted. The rule is
    // added before the tunnel exists, so connect itself has to hand it to the engine.
    QVERIFY(!s.c().addSplitRoute("192.168.1.7", "printer"));
    LogCapture log;
    run(s.c().connect());
    AppController& c = s.c();
    QVERIFY2(!c.lastError(), qPrintable(c.lastError().value_or("")));
    QVERIFY(!c.busy());
    QCOMPARE(c.selectedProtocol(), VpnProtocol::wireguard);
    // The key and address from the user configuration are filled into the selected node as well as
    // sent to the engine.
    QCOMPARE(c.selectedNode()->clientPrivateKey, QString("user-private-key"));
    QCOMPARE(c.selectedNode()->clientIpAddress, QString("10.7.0.2/32"));
    const ChannelMap& map = s.engine().lastConnectMap();
    QCOMPARE(map.value("clientPrivateKey").toString(), QString("user-private-key"));
    QCOMPARE(map.value("routes").toStringList(), QStringList{"10.0.0.0/8"});
    QCOMPARE(map.value("splitRouting").toBool(), false);
    QCOMPARE(s.engine().networkConfig().value("dnsServers").toStringList(),
             (QStringList{"10.9.9.9", "8.8.8.8", "1.1.1.1"}));
    QCOMPARE(s.engine().networkConfig().value("mtu").toInt(), 1400);
    QVERIFY(s.engine().defaultRouteApplied());
    QCOMPARE(s.engine().bypassRoutes(), QStringList{"192.168.1.7"});
    QCOMPARE(log.first("applyNetworkConfig:"),
             QString("applyNetworkConfig: protocol=VpnProtocol.wireguard dnsServers=[10.9.9.9, "
                     "8.8.8.8, 1.1.1.1] routes=1条 mtu=1400 splitRoutingEnabled=false "
                     "nodeDns=[10.0.0.53] nodeDoh=[]"));
    QCOMPARE(log.count("applyDefaultRoute: default routes added"), 1);
    QTRY_COMPARE(c.status(), VpnStatus::connected);
    // The capture began before the attempt, so this covers each line logged since then: the key
    // goes to the engine but must not reach the log.
    for (const QString& line : log.messages) QVERIFY(!line.contains("user-private-key"));

    // Rules changed while connected reach the engine; so does switching split routing back on.
    QVERIFY(!c.addSplitRoute("10.1.2.*", ""));
    QTRY_COMPARE(s.engine().bypassRoutes(), (QStringList{"192.168.1.7", "10.1.2.*"}));
    run(c.setSplitRoutingEnabled(true));
    QVERIFY(!s.engine().defaultRouteApplied());

    run(c.disconnect());
    QTRY_COMPARE(c.status(), VpnStatus::disconnected);
  }

  // The service's resolvers (the network configuration's, else the node's) come first, the public
  // ones after them; each server once.
  void effectiveDnsServers_data() {
    QTest::addColumn<QStringList>("configDns");
    QTest::addColumn<QStringList>("nodeDns");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("configuration's servers")
        << QStringList{"10.0.0.53", "10.0.0.54"} << QStringList{}
        << QStringList{"10.0.0.53", "10.0.0.54", "8.8.8.8", "1.1.1.1"};
    QTest::newRow("node's servers only") << QStringList{} << QStringList{"10.1.0.53"}
                                         << QStringList{"10.1.0.53", "8.8.8.8", "1.1.1.1"};
    QTest::newRow("both: the configuration's win")
        << QStringList{"10.0.0.53"} << QStringList{"10.1.0.53"}
        << QStringList{"10.0.0.53", "8.8.8.8", "1.1.1.1"};
    QTest::newRow("duplicates and a fallback")
        << QStringList{"1.1.1.1", "10.0.0.53", "10.0.0.53"} << QStringList{}
        << QStringList{"1.1.1.1", "10.0.0.53", "8.8.8.8"};
    QTest::newRow("none") << QStringList{} << QStringList{} << QStringList{"8.8.8.8", "1.1.1.1"};
  }
  void effectiveDnsServers() {
    QFETCH(QStringList, configDns);
    QFETCH(QStringList, nodeDns);
    QFETCH(QStringList, expected);
    LiNode node;
    node.dnsServers = nodeDns;
    NetworkConfig config;
    config.dnsServers = configDns;
    config.routes = {"10.0.0.0/8"};
    config.mtu = 1400;
    // The function is called without a controller: its result depends on the protocol, the node
    // and the configuration. Only the servers are reworked, while routes and MTU pass through.
    const NetworkConfig effective =
        AppControllerTestAccess::_buildEffectiveNetworkConfig(VpnProtocol::wireguard, node, config);
    QCOMPARE(effective.dnsServers, expected);
    QCOMPARE(effective.routes, config.routes);
    QCOMPARE(effective.mtu, config.mtu);
  }

  // The engine hears the setting just before each connect; one that does not know the call still
  // connects, any other refusal ends the attempt.
  void leakProtectionBeforeConnect_data() {
    QTest::addColumn<bool>("allowLan");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("expectedError");
    QTest::newRow("LAN allowed") << true << QString() << QString();
    QTest::newRow("LAN blocked") << false << QString() << QString();
    QTest::newRow("engine without the call") << false << "NOT_IMPLEMENTED" << QString();
    QTest::newRow("engine refuses")
        << false << "FIREWALL_FAILED" << kFailed + ": VPN 引擎报告了错误 (FIREWALL_FAILED: no nft)";
  }
  void leakProtectionBeforeConnect() {
    QFETCH(bool, allowLan);
    QFETCH(QString, refusal);
    QFETCH(QString, expectedError);
    Connected s;
    run(s.c().setAllowLocalNetwork(allowLan));
    // An empty refusal leaves the engine's normal answer in place. Otherwise the call fails with
    // the row's code and a fixed message.
    if (!refusal.isEmpty())
      s.engine().knobs.methodErrors.insert("setLeakProtection", ChannelError(refusal, "no nft"));
    LogCapture log;
    run(s.c().connect());
    QCOMPARE(s.c().lastError().value_or(QString()), expectedError);
    QStringList sent;  // the engine's calls without the status polls
    for (const QString& method : s.engine().methodsCalled())
      if (!method.startsWith("get")) sent.append(method);
    QVERIFY2(sent.contains("setLeakProtection"), qPrintable(sent.join(' ')));
    if (!expectedError.isEmpty()) {
      // A refusal other than NOT_IMPLEMENTED must stop the attempt before a tunnel comes up
      // without the protection that was asked for.
      QVERIFY(!sent.contains("connect"));
      return;
    }
    // The setting must be the last thing sent before connect. Status polls may fall between the
    // two calls, which is why methods starting with "get" were filtered out above; otherwise the
    // call before connect could be a poll.
    QCOMPARE(sent.at(sent.indexOf("connect") - 1), QString("setLeakProtection"));
    QTRY_COMPARE(s.c().status(), VpnStatus::connected);
    if (refusal.isEmpty()) {
      QCOMPARE(s.engine().allowLan(), allowLan);
      QCOMPARE(log.count("setLeakProtection: allowLan="), 1);
    } else {
      // An engine that lacks the call is tolerated, but the log has to say that the tunnel runs
      // without it.
      QCOMPARE(log.count("setLeakProtection not supported, connecting without it: "), 1);
    }
  }

  // A full tunnel lost while the engine's firewall holds shows as blocked, together with the
  // error; the engine's words go to the log only. A split tunnel's loss is a plain error.
  void lostTunnel_data() {
    QTest::addColumn<bool>("splitRouting");
    QTest::addColumn<bool>("blocked");
    QTest::newRow("full tunnel") << false << true;
    QTest::newRow("split tunnel") << true << false;
  }
  void lostTunnel() {
    QFETCH(bool, splitRouting);
    QFETCH(bool, blocked);
    Connected s;
    AppController& c = s.c();
    AppControllerTestAccess::of(c)._setSplitRoutingEnabled(splitRouting);
    run(c.connect());
    QTRY_COMPARE(c.status(), VpnStatus::connected);
    // Stays empty until the error status is signalled, so a signal that never comes also fails the
    // comparison below.
    std::optional<bool> blockedWhenShown;
    QObject::connect(&c, &AppController::statusChanged, [&] {
      // The flag is read inside the status signal because screens do the same. If it were set only
      // after the signal, a blocked tunnel would first show as a plain error.
      if (c.status() == VpnStatus::error) blockedWhenShown = c.trafficBlocked();
    });
    QSignalSpy blockedSignals(&c, &AppController::trafficBlockedChanged);
    LogCapture log;
    s.engine().loseTunnel("the server went silent");
    QTRY_COMPARE(c.status(), VpnStatus::error);
    QCOMPARE(blockedWhenShown, std::optional(blocked));
    QCOMPARE(c.trafficBlocked(), blocked);
    // For a split tunnel the flag never moves, so its signal must stay silent as well.
    QCOMPARE(blockedSignals.count(), blocked ? 1 : 0);
    QVERIFY(!c.lastError());
    QCOMPARE(log.count("tunnel lost, traffic outside it blocked: TUNNEL_LOST_BLOCKED: the server "
                       "went silent"),
             blocked ? 1 : 0);
  }

  // Both ways out of the block: Reconnect brings the same node and protocol up again (without the
  // network probe, which the block would fail), Disconnect lifts the block and ends as usual.
  void leavingTheBlock_data() {
    QTest::addColumn<bool>("reconnect");
    QTest::newRow("reconnect") << true;
    QTest::newRow("disconnect") << false;
  }
  void leavingTheBlock() {
    QFETCH(bool, reconnect);
    Connected s;
    AppController& c = s.c();
    AppControllerTestAccess::of(c)._setSplitRoutingEnabled(false);
    run(c.connect());
    QTRY_COMPARE(c.status(), VpnStatus::connected);
    // This is a copy, not a reference as in other tests, because the second connect replaces the
    // engine's map and the two are compared afterwards.
    const ChannelMap firstConnect = s.engine().lastConnectMap();
    s.engine().loseTunnel("the server went silent");
    QTRY_VERIFY(c.trafficBlocked());
    QVERIFY(s.engine().blocking());
    int probes = 0;
    // The probe counts its calls and fails each time, as it would behind the block. If Reconnect
    // ran it, the attempt would end here and the count would show why.
    c.networkProbe = [&probes](std::chrono::milliseconds) -> QCoro::Task<QList<QHostAddress>> {
      ++probes;
      throw SocketError("blocked");
      co_return {};
    };
    if (reconnect) {
      run(c.connect());
      QVERIFY2(!c.lastError(), qPrintable(c.lastError().value_or("")));
      QTRY_COMPARE(c.status(), VpnStatus::connected);
      QCOMPARE(s.engine().methodsCalled().count("connect"), 2);
      // Equal maps mean that Reconnect used the same node, protocol, keys and routes as the first
      // attempt.
      QCOMPARE(s.engine().lastConnectMap(), firstConnect);
      QCOMPARE(probes, 0);
    } else {
      run(c.disconnect());
      QTRY_COMPARE(c.status(), VpnStatus::disconnected);
      QVERIFY(!c.lastError());
    }
    // Whichever way was taken, both the controller's flag and the engine's firewall must have let
    // go.
    QVERIFY(!c.trafficBlocked());
    QVERIFY(!s.engine().blocking());
  }

  // The fixture leaves split routing at its initial value, which is on, so only the listed routes
  // go through the tunnel.
  void splitRoutingOnSendsNoDefaultRoute() {
    Connected s;
    run(s.c().connect());
    QVERIFY(!s.c().lastError());
    QVERIFY(!s.engine().methodsCalled().contains("applyDefaultRoute"));
  }

  void autoNodeConnectsOverSslAndNeedsTheGateway() {
    Connected s([](FakeBackend& b) {
      QJsonObject node = b.node;
      // A node marked auto is tried over SSL, so the attempt has to sign in to a gateway first,
      // even though the backend also supplies WireGuard data.
      node.insert("protocol", "auto");
      b.liInfo.insert("nodes", QJsonArray{node});
    });
    run(s.c().connect());
    // Without a gateway answering, the sign-in fails and no tunnel is started.
    QVERIFY(s.c().lastError()->startsWith(
        kFailed + ": VPN 网关拒绝了登录 (CSTP_AUTH_FAILED: VPN gateway authentication failed"));
    QVERIFY(!s.engine().methodsCalled().contains("connect"));
    // The failed attempt must leave the selection on automatic and not switch it to SSL.
    QCOMPARE(s.c().selectedProtocol(), VpnProtocol::autoSelect);
  }

  // An SSL-VPN node end to end: the gateway's cookies reach the engine.
  void sslConnectCarriesTheGatewayCookie() {
    auto certificates = test_support::TestCertificates::create();
    QVERIFY(certificates);
    test_support::HttpFixture gateway;
    QVERIFY(
        gateway.listenTls(certificates->serverCertificateFile(), certificates->serverKeyFile()));
    // Plays the gateway's two steps: the form page sets a language cookie and carries a token in a
    // hidden field, and any other request is treated as the sign-in with its credentials in the
    // body.
    gateway.setHandler([](const test_support::HttpRequestRecord& r) {
      if (r.target == "/+CSCOE+/logon.html") {
        return test_support::ScriptedReply::text(
                   200, R"(<input type="hidden" name="csrf_token" value="csrf-1">)", "text/html")
            .withHeader("Set-Cookie", "webvpnLang=en; path=/");
      }
      const bool ok = r.body.contains("username=alice") && r.body.contains("password=alice-pw");
      // The status is 200 whether or not the sign-in worked. Only the text and the webvpn cookie,
      // filled or empty, tell the client the result.
      return test_support::ScriptedReply::text(200, ok ? "ok" : "Login denied", "text/html")
          .withHeader("Set-Cookie", ok ? "webvpn=cookie-77; path=/" : "webvpn=; path=/");
    });
    Connected s([&](FakeBackend& b) {
      QJsonObject node = b.node;
      node.insert("protocol", "ssl");
      node.insert("url", "https://127.0.0.1:" + QString::number(gateway.port()));
      b.liInfo.insert("nodes", QJsonArray{node});
    });
    // Starting from a copy of the current configuration changes only the extra CA file. The client
    // needs it to accept the test gateway's certificate, so it is set before connect.
    AppConfig config = AppConfig::current();
    config.extraCaFile = certificates->caFile();
    AppConfig::override(config);
    LogCapture log;
    run(s.c().connect());
    QVERIFY2(!s.c().lastError(), qPrintable(s.c().lastError().value_or("")));
    const ChannelMap& map = s.engine().lastConnectMap();
    QCOMPARE(map.value("protocol").toString(), QString("ssl"));
    // The node's URL is taken apart: the engine gets the bare host, and the port the fixture
    // happened to get goes in a separate field.
    QCOMPARE(map.value("server").toString(), QString("127.0.0.1"));
    QCOMPARE(map.value("port").toInt(), int(gateway.port()));
    QCOMPARE(map.value("dnsStrategy").toString(), QString("system"));
    // The parts come from different steps: webvpnLang from the form page, csrf-1 from its hidden
    // field and cookie-77 from the sign-in reply. The gateway never sets webvpnlogin, so the
    // client adds it itself.
    QCOMPARE(map.value("sessionCookie").toString(),
             QString("webvpnLang=en; webvpnlogin=1; CSRFtoken=csrf-1; webvpn=cookie-77"));
    QCOMPARE(s.c().selectedProtocol(), VpnProtocol::ssl);
    QCOMPARE(log.count("CSTP auth success, cookie obtained"), 1);
    // The session cookie works like a password for the tunnel, so it may go to the engine but not
    // into the log.
    for (const QString& line : log.messages) QVERIFY(!line.contains("cookie-77"));
  }

  void backendFailuresDoNotEndTheAttempt() {
    Connected s;
    // With the route gone the request fails, and connect falls back to a minimal configuration
    // built from the node.
    s.backend.routes.remove("/api/v1/vpn/network-config");
    s.backend.liInfo.insert("route_table_url", "/routes.txt");  // not served: 404 body, no blocks
    // Signed in already: the description with the route table arrives through a new sign-in.
    run(s.c().login(s.backend.url(), "alice", "alice-pw"));
    const QList<LiNode> nodesBefore = s.c().availableNodes();
    LogCapture log;
    run(s.c().connect());
    QVERIFY2(!s.c().lastError(), qPrintable(s.c().lastError().value_or("")));
    QCOMPARE(log.count("fetchNetworkConfig failed, fallback to minimal config: "), 1);
    // The fallback takes the node's own DNS server, since there is no configuration to name
    // another.
    QCOMPARE(s.c().networkConfig()->dnsServers, QStringList{"10.0.0.53"});
    // A failed fetch must not empty or replace the list of nodes the user chooses from.
    QCOMPARE(s.c().availableNodes(), nodesBefore);
    QCOMPARE(s.engine().lastConnectMap().value("routes").toStringList(), QStringList());
  }

  void routeTableDownloadReportsProgress() {
    Connected s;
    s.backend.routes.insert("/routes.txt", [](const auto&) {
      return test_support::ScriptedReply::text(200, "10.1.0.0/16\n10.2.0.0/16\n10.1.0.0/16\n");
    });
    s.backend.userConfig.insert("forced_route_table_url", "/routes.txt");
    run(s.c().login(s.backend.url(), "alice", "alice-pw"));
    QList<double> progress;
    // The progress is sampled at each general notification, so the list can hold the same value
    // several times, also for changes that have nothing to do with the download.
    QObject::connect(&s.c(), &AppController::changed,
                     [&] { progress.append(s.c().routeDownloadProgress()); });
    // Each property signals only its own changes: the ticks reach the progress bar alone.
    QSignalSpy progressSignals(&s.c(), &AppController::routeDownloadProgressChanged);
    QSignalSpy serviceSignals(&s.c(), &AppController::servicesChanged);
    QSignalSpy statusSignals(&s.c(), &AppController::statusChanged);
    run(s.c().connect());
    // The first sampled value needed no signal, so there is one signal fewer than there are
    // distinct values. With samples 0, 0, 0.5 and 1, the set has three values and two signals are
    // expected.
    QCOMPARE(progressSignals.count(), QSet<double>(progress.begin(), progress.end()).size() - 1);
    QCOMPARE(serviceSignals.count(), 0);
    QTRY_VERIFY(statusSignals.count() >= 2);  // connecting, then connected
    QVERIFY(!s.c().lastError());
    QCOMPARE(s.engine().lastConnectMap().value("routes").toStringList(),
             (QStringList{"10.1.0.0/16", "10.2.0.0/16"}));
    QVERIFY(progress.contains(1.0));
    // This backend is plain http: its token never travels without TLS.
    QVERIFY(!s.backend.requests("/routes.txt").first().hasHeader("Authorization"));
  }

  void emptyForcedRouteTableUrlDownloadsNothing() {
    Connected s([](FakeBackend& b) {
      // An empty forced address is an answer, not a missing one: it turns the download off. If it
      // counted as missing, the table named in the description on the next line would be fetched.
      b.userConfig.insert("forced_route_table_url", "");
      b.liInfo.insert("route_table_url", "/routes.txt");
    });
    run(s.c().connect());
    QVERIFY(!s.c().lastError());
    QCOMPARE(s.backend.requests("/routes.txt").size(), 0);
  }

  // The engine accepts the call but then reports a final state other than connected. A plain text
  // is appended to the failure as it is, while a text starting with a code gets a sentence first
  // and goes in brackets.
  void engineEndsTheAttempt_data() {
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("lastErrorText");
    QTest::addColumn<QString>("expected");
    QTest::newRow("error with last error") << int(SimulatedEngine::ConnectOutcome::endsInError)
                                           << "handshake failed" << kFailed + ": handshake failed";
    QTest::newRow("error without last error")
        << int(SimulatedEngine::ConnectOutcome::endsInError) << "" << kFailed;
    // Falling back to disconnected during an attempt is a failure too, not a normal end, so the
    // user has to get an error.
    QTest::newRow("disconnected at once") << int(SimulatedEngine::ConnectOutcome::endsDisconnected)
                                          << "peer closed" << kFailed + ": peer closed";
    QTest::newRow("engine code")
        << int(SimulatedEngine::ConnectOutcome::endsInError) << "SSL_SERVER_LOST: peer went away"
        << kFailed + ": 与 VPN 网关的连接已断开 (SSL_SERVER_LOST: peer went away)";
    // A bare code without a colon and message is still recognised as a code. As the client has no
    // sentence for it, the general one is used.
    QTest::newRow("unknown engine code")
        << int(SimulatedEngine::ConnectOutcome::endsInError) << "NEW_KIND"
        << kFailed + ": VPN 引擎报告了错误 (NEW_KIND)";
  }
  void engineEndsTheAttempt() {
    QFETCH(int, outcome);
    QFETCH(QString, lastErrorText);
    QFETCH(QString, expected);
    Connected s;
    s.engine().knobs.connectOutcome = SimulatedEngine::ConnectOutcome(outcome);
    s.engine().knobs.lastErrorText = lastErrorText;
    // Without a delay the final state may be there before the attempt starts waiting for it, and
    // must not be missed.
    s.engine().knobs.connectDelayMs = 0;
    run(s.c().connect());
    QCOMPARE(s.c().lastError().value_or(QString()), expected);
    QVERIFY(!s.c().busy());
    QTRY_VERIFY(!s.c().connection().watchdogArmed());  // later status events may arm one briefly
  }

  // A step after the engine connected fails (a configuration the engine refuses): the tunnel is
  // taken down before the failure is shown, never left up without an owner.
  void failureAfterTheEngineConnectedTakesTheTunnelDown() {
    Connected s;
    // The engine is connected at once, so the configuration step that fails next meets a running
    // tunnel.
    s.engine().knobs.connectDelayMs = 0;
    s.engine().knobs.methodErrors.insert(
        "applyNetworkConfig",
        ChannelError("INVALID_DNS", "\" evil\" is not the address of a DNS server"));
    // Records, at the first notification that carries an error, whether the disconnect had already
    // been sent. Later notifications do not overwrite it, so a disconnect sent after the error was
    // shown cannot pass.
    std::optional<bool> disconnectedWhenTold;
    QObject::connect(&s.c(), &AppController::changed, &s.c(), [&] {
      if (!disconnectedWhenTold && s.c().lastError())
        disconnectedWhenTold = s.engine().methodsCalled().contains("disconnect");
    });
    run(s.c().connect());
    QVERIFY(s.c().lastError().value_or(QString()).startsWith(kFailed));
    QCOMPARE(disconnectedWhenTold, std::optional<bool>(true));
    QTRY_COMPARE(s.engine().state(), QString("disconnected"));
    QVERIFY(!s.c().busy());
  }

  void engineNeverLeavesConnecting() {
    Connected s;
    // The connect call returns but the engine never gets past connecting. The 600 ms wait for a
    // final state runs out before the 1500 ms watchdog, so this is the attempt's own end.
    s.engine().knobs.connectOutcome = SimulatedEngine::ConnectOutcome::staysConnecting;
    LogCapture log;
    run(s.c().connect());
    // The wait ends in error, the stuck state is reset with a disconnect.
    QCOMPARE(s.c().lastError().value_or(QString()), kFailed);
    QCOMPARE(
        log.count("_resetStuckConnectingState: status=VpnStatus.connecting, forcing disconnect"),
        1);
    QVERIFY(s.engine().methodsCalled().contains("disconnect"));
    QVERIFY(!s.c().busy());
  }

  void engineConnectCallTimesOut() {
    Connected s;
    // The call never answers, so the 400 ms limit on the call ends the attempt, with a text that
    // differs from the one for a missing status.
    s.engine().knobs.hangingMethods = {"connect"};
    run(s.c().connect());
    QCOMPARE(s.c().lastError().value_or(QString()), kFailed + ": 连接超时（原生插件未及时返回）");
    QVERIFY(!s.c().busy());
    // Releasing the call and running the event loop lets the abandoned call finish while the
    // fixture still exists.
    s.engine().releaseHangs();
    QCoreApplication::processEvents();
  }

  void engineCodecIssueKeepsWaiting() {
    Connected s;
    // This error means that the reply could not be read, not that the engine refused. The attempt
    // therefore goes on and lets the reported status decide.
    s.engine().knobs.methodErrors.insert("connect",
                                         ChannelError("DECODE", "Missing extension byte"));
    s.engine().forceState("connected");  // the engine came up all the same
    LogCapture log;
    run(s.c().connect());
    QVERIFY(!s.c().lastError());
    QCOMPARE(log.count("platform connect codec issue, continue waiting status: "), 1);
  }

  void channelErrorText() {
    Connected s;
    // The error has a code, a message and details. All three end up in the brackets, with the
    // details after the message.
    s.engine().knobs.methodErrors.insert("connect", ChannelError("VPN_FAILED", "no tun", "dev0"));
    run(s.c().connect());
    // A code the client does not know still comes after a sentence.
    QCOMPARE(s.c().lastError().value_or(QString()),
             kFailed + ": VPN 引擎报告了错误 (VPN_FAILED: no tun dev0)");
  }

  void watchdogExpiry() {
    Connected s;
    AppController& c = s.c();
    // The watchdog is now far shorter than the wait for a final state (150 ms against 5000 ms), so
    // it fires while the attempt is still waiting.
    c.timing.watchdog = 150ms;
    c.timing.terminalWait = 5000ms;
    s.engine().knobs.connectOutcome = SimulatedEngine::ConnectOutcome::staysConnecting;
    // What the screens saw when the watchdog gave up.
    std::optional<std::pair<VpnStatus, QString>> firstIdle;
    // Only the first notification with an error and without the busy mark is kept. Status and text
    // are taken together, so the test sees a screen's view at that moment and not a later,
    // repaired one.
    QObject::connect(&c, &AppController::changed, [&] {
      if (!firstIdle && !c.busy() && c.lastError())
        firstIdle = std::make_pair(c.status(), *c.lastError());
    });
    // Starts the attempt without waiting for it, so that the checks can run while it is still
    // under way.
    c.startConnect();
    QTRY_VERIFY_WITH_TIMEOUT(firstIdle.has_value(), 3000);
    QCOMPARE(firstIdle->first, VpnStatus::error);
    QCOMPARE(firstIdle->second, kFailed + ": 连接超时（状态回调未返回）");
    QVERIFY(s.engine().methodsCalled().contains("disconnect"));
    // The attempt that was given up still sits in its 5000 ms wait, hence the longer limit here.
    QTRY_VERIFY_WITH_TIMEOUT(!c.connection().watchdogArmed(),
                             8000);  // the attempt's own end tidies up
    QTRY_VERIFY(!c.busy());
  }

  // The watchdog gives up on attempt A while A still waits for the engine; the user starts B at
  // once. A's late tail must neither end B nor take B's tunnel down.
  void lateTailOfAnAbandonedAttemptLeavesTheNextOneAlone() {
    Connected s;
    AppController& c = s.c();
    // A is given up after 150 ms, but its wait lasts up to 5000 ms. That leaves a long stretch in
    // which B runs while A's tail is still to come.
    c.timing.watchdog = 150ms;
    c.timing.terminalWait = 5000ms;
    s.engine().knobs.connectOutcome = SimulatedEngine::ConnectOutcome::staysConnecting;
    // The controller and the flag are parameters, not captures: a coroutine keeps its parameters
    // in its own frame, while captures live in the lambda object. The flag is set only after
    // connect has returned completely.
    const auto attempt = [](AppController& controller, bool& ended) -> QCoro::Task<void> {
      co_await controller.connect();
      ended = true;
    };
    bool firstEnded = false;
    bool secondStarted = false;
    bool secondEnded = false;
    int disconnectsAtSecond = -1;
    int connectsAtSecond = -1;
    QObject::connect(&c, &AppController::changed, [&] {
      // Waits for the first notification that shows A's error without the busy mark. The second
      // flag is set before B starts, because B's own notifications come back into this lambda.
      if (secondStarted || c.busy() || !c.lastError()) return;
      // A was given up: B's engine call hangs until released, well past A's tail.
      secondStarted = true;
      // The counts are taken before B starts, so any further disconnect must come from A's tail,
      // and one further connect is B's.
      disconnectsAtSecond = s.engine().methodsCalled().count("disconnect");
      connectsAtSecond = s.engine().methodsCalled().count("connect");
      // Both limits are raised above A's 5000 ms wait, so B cannot time out by itself before A's
      // tail has ended.
      c.timing.watchdog = 10000ms;
      c.timing.connectCallLimit = 10000ms;
      s.engine().knobs.hangingMethods = {"connect"};
      // B prepares slowly, as on a loaded machine.
      s.engine().knobs.methodDelayMs.insert("setLeakProtection", 300);
      startDetached(attempt(c, secondEnded), "second attempt", "test");
    });
    startDetached(attempt(c, firstEnded), "first attempt", "test");
    QTRY_VERIFY_WITH_TIMEOUT(firstEnded, 8000);
    QVERIFY(secondStarted);
    // B is still held by the hanging call, so if it had ended here, A's tail would be the cause.
    QVERIFY(!secondEnded);
    QVERIFY2(c.busy(), "the first attempt's tail ended the second");
    // A's clean-up normally resets a stuck engine with a disconnect. Here it would hit B's tunnel,
    // so the count must not have grown.
    QCOMPARE(s.engine().methodsCalled().count("disconnect"), disconnectsAtSecond);
    // Released only once B's call waits in the engine: on a slow machine B is still preparing
    // when A's tail ends, and a release before its call would be missed.
    QTRY_COMPARE_WITH_TIMEOUT(s.engine().methodsCalled().count("connect"), connectsAtSecond + 1,
                              8000);
    s.engine().releaseHangs();
    QTRY_VERIFY_WITH_TIMEOUT(secondEnded, 8000);
    QVERIFY(!c.busy());
  }

  // Quitting while the engine still answers the connect call: the engine is told to disconnect
  // at once, and the attempt, once its call returns, sends nothing more.
  void disconnectNowStopsTheAttemptUnderWay() {
    Connected s;
    AppController& c = s.c();
    c.timing.connectCallLimit = 10000ms;
    c.timing.watchdog = 10000ms;
    s.engine().knobs.hangingMethods = {"connect"};
    bool attemptEnded = false;
    // The lambda is a temporary and is gone after this statement, while its coroutine is still
    // running. Passing the controller and the flag as arguments keeps the coroutine independent of
    // it.
    startDetached(
        [](AppController& controller, bool& ended) -> QCoro::Task<void> {
          co_await controller.connect();
          ended = true;
        }(c, attemptEnded),
        "attempt", "test");
    // The connect call must have reached the engine first; otherwise disconnectNow would meet an
    // attempt that is still preparing.
    QTRY_VERIFY(s.engine().methodsCalled().contains("connect"));
    QVERIFY(c.busy());

    run(c.disconnectNow());
    const QStringList calls = s.engine().methodsCalled();
    // A missing disconnect gives an index of -1, which also fails this comparison.
    QVERIFY2(calls.lastIndexOf("disconnect") > calls.indexOf("connect"),
             qPrintable(calls.join(' ')));
    QVERIFY(!c.busy());
    // disconnectNow must come back without waiting for the hanging call, so the attempt is still
    // open at this point.
    QVERIFY(!attemptEnded);

    s.engine().releaseHangs();
    QTRY_VERIFY(attemptEnded);
    // Status polls go on; nothing of the attempt's follows.
    const QStringList after = s.engine().methodsCalled().mid(calls.size());
    for (const QString& method : after) QVERIFY2(method.startsWith("get"), qPrintable(method));
    QVERIFY(!c.busy());
    QVERIFY(c.status() != VpnStatus::connected);
  }

  // The engine's state from before the attempt may reach the controller after the attempt has
  // begun (a fresh program's first status poll, a previous tear-down finishing late).
  void stateFromBeforeTheAttemptDoesNotFlicker() {
    Connected s;
    AppController& c = s.c();
    s.engine().forceState("error", "earlier failure");
    QTRY_COMPARE(c.status(), VpnStatus::error);
    QList<VpnStatus> seen;
    QObject::connect(&c, &AppController::statusChanged, [&] {
      seen.append(c.status());
      // The outdated state is slipped in once, at the very moment the attempt is first shown as
      // connecting. The size check keeps a later connecting signal from repeating it.
      if (c.status() == VpnStatus::connecting && seen.size() == 1) {
        s.engine().forceState("disconnected");  // what the engine said before this attempt
      }
    });
    run(c.connect());
    // The whole sequence is compared, so a short disconnected or error between the two states
    // would fail the test.
    QTRY_COMPARE(seen, (QList<VpnStatus>{VpnStatus::connecting, VpnStatus::connected}));
    QVERIFY(!c.busy());
  }

  void disconnectThatHangsReturns() {
    Connected s;
    // The engine never answers, so the 200 ms limit on disconnecting lets the call return. No new
    // state was reported, so the old status stays and no error is shown.
    s.engine().knobs.hangingMethods = {"disconnect"};
    const VpnStatus before = s.c().status();
    run(s.c().disconnect());
    QCOMPARE(s.c().status(), before);
    QVERIFY(!s.c().lastError());
    QVERIFY(!s.c().busy());
    s.engine().releaseHangs();
    QCoreApplication::processEvents();
  }

  void splitToggleWhileConnected() {
    Connected s;
    run(s.c().connect());
    QTRY_COMPARE(s.c().status(), VpnStatus::connected);
    run(s.c().setSplitRoutingEnabled(true));  // unchanged: nothing sent
    QVERIFY(!s.engine().methodsCalled().contains("applyDefaultRoute"));
    // Turning split routing off on a live tunnel has to reroute all traffic at once: exactly one
    // default route call, together with the stored preference.
    run(s.c().setSplitRoutingEnabled(false));
    QCOMPARE(s.engine().methodsCalled().count("applyDefaultRoute"), 1);
    QCOMPARE(s.rig->prefs.values.value("split_routing_enabled").toBool(), false);
    run(s.c().disconnect());
    QTRY_COMPARE(s.c().status(), VpnStatus::disconnected);
    // Without a tunnel there is no route to take back, so the change stays inside the controller.
    run(s.c().setSplitRoutingEnabled(true));
    QCOMPARE(s.engine().methodsCalled().count("removeDefaultRoute"), 0);
  }

  void engineWithoutRuleMethodsStillWorks() {
    Connected s;
    s.engine().knobs.methodErrors.insert("applyBypassRoutes", ChannelError("NOT_IMPLEMENTED"));
    LogCapture log;
    run(s.c().connect());
    QVERIFY(!s.c().lastError());
    // No rule was added in this test, yet the log line shows that connect makes the call anyway.
    // Its failure costs the bypass rules, not the tunnel.
    QCOMPARE(log.count("applyBypassRoutes failed: "), 1);
  }

  void splitRules_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("valid");
    QTest::newRow("address") << "192.168.1.1" << true;
    QTest::newRow("c segment") << "10.0.0.*" << true;
    // Spaces around a part and a leading plus sign are accepted, so this reads as 10.0.0.1.
    QTest::newRow("spaces and sign") << " 10.+0. 0 .1" << true;
    // Hexadecimal parts count by value: 0x0A is 10 and fits, while 0x100 further down is 256 and
    // exceeds the limit of 255.
    QTest::newRow("hex part") << "0x0A.0.0.1" << true;
    QTest::newRow("cidr") << "10.0.0.0/8" << false;
    // The asterisk may replace only the last of the four parts, so neither a second one nor one at
    // the front is valid.
    QTest::newRow("two asterisks") << "10.0.*.*" << false;
    QTest::newRow("asterisk first") << "*.0.0.1" << false;
    QTest::newRow("three parts") << "10.0.1" << false;
    QTest::newRow("five parts") << "10.0.0.1.2" << false;
    QTest::newRow("above 255") << "10.0.0.256" << false;
    QTest::newRow("below 0") << "10.-1.0.1" << false;
    QTest::newRow("empty part") << "10..0.1" << false;
    QTest::newRow("host name") << "vpn.example.com" << false;
    QTest::newRow("hex too large") << "0x100.0.0.1" << false;
    QTest::newRow("bare sign") << "+.0.0.1" << false;
  }
  void splitRules() {
    QFETCH(QString, target);
    QFETCH(bool, valid);
    QCOMPARE(SplitRoute::isValidTarget(target), valid);
  }

  void splitRuleList() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    QCOMPARE(c.addSplitRoute("bad", "x").value_or(""),
             QString("格式无效，请输入 x.x.x.x 或 x.x.x.*"));
    QVERIFY(!c.addSplitRoute("10.0.0.*", ""));
    // Rules are compared by target alone. The other name does not make this a new rule, nor does
    // it rename the first one, whose name stays empty.
    QCOMPARE(c.addSplitRoute("10.0.0.*", "other name").value_or(""), QString("已存在相同规则"));
    QCOMPARE(c.splitRoutes().size(), 1);
    QCOMPARE(c.splitRoutes().first().name, QString());
    QCOMPARE(c.splitRoutes().first().mode, QString("bypass"));
    QSignalSpy changed(&c, &AppController::changed);
    // Removing a target that is not in the list leaves the list as it is but still gives one
    // notification.
    c.removeSplitRoute("1.1.1.1");
    QCOMPARE(changed.count(), 1);
    QCOMPARE(c.splitRoutes().size(), 1);
    c.removeSplitRoute("10.0.0.*");
    QVERIFY(c.splitRoutes().isEmpty());
    QVERIFY(!rig.engine.methodsCalled().contains("applyBypassRoutes"));  // not connected
  }
};

QTEST_GUILESS_MAIN(TstConnect)
#include "tst_connect.moc"
