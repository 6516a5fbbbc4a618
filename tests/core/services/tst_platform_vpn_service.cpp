/*
 * Drives PlatformVpnService through a real MethodChannel into a SimulatedEngine and checks both
 * directions: what the status stream emits for pushed, polled, late or failed answers, and which
 * maps, log lines and errors a call produces. Most tests build a Bench, turn the engine's knobs,
 * let the event loop run through the QTRY_ macros or run(), then read the calls the engine
 * recorded. Knobs meant for the first poll have to be set before the event loop runs. Short
 * intervals make polling visible; an interval of 1h leaves the calls to the test.
 */
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "core/common/async.h"
#include "core/services/local_socket_transport.h"
#include "core/services/platform_vpn_service.h"
#include "engine/engine_host.h"
#include "engine/in_process_transport.h"
#include "engine/simulated_engine.h"
#include "poll_timing.h"
#include "support/http_fixture.h"
#include "support/test_certificates.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// How the service reaches the engine: in this process, or through an engine host on a local
// socket as the engine service is reached.
enum class Wire { inProcess, socket };

// The real service over the real channel and simulated engine, polling fast.
struct Bench {
  // A test that wants to read the engine's trace passes the file's path here.
  explicit Bench(QString trace = QString()) : engine(std::move(trace)) {}
  // Members are destroyed from last to first, and this order relies on it: the service goes before
  // the store it points to, the host before its socket folder, and the engine, which both the host
  // and the in-process transport point to, goes last.
  SimulatedEngine engine;
  MemorySecureStore secure;
  std::unique_ptr<QTemporaryDir> socketDir;
  std::unique_ptr<EngineHost> host;
  std::unique_ptr<PlatformVpnService> service;

  // Builds from the engine outwards. The channel owns the transport and the service owns the
  // channel, while engine and store are lent by plain pointer and stay with the Bench. The
  // returned reference is valid as long as the Bench is.
  PlatformVpnService& start(std::chrono::milliseconds interval = 20ms,
                            std::chrono::milliseconds limit = 150ms, Wire wire = Wire::inProcess) {
    std::unique_ptr<ChannelTransport> transport;
    if (wire == Wire::socket) {
      socketDir = std::make_unique<QTemporaryDir>();
      // The host has to be listening before the service exists, so that the first call finds a
      // socket to connect to.
      host = std::make_unique<EngineHost>(&engine);
      const QString path = socketDir->filePath("engine.sock");
      // QVERIFY cannot be used here: it leaves the function with a plain return, which does not
      // compile where a reference must be returned.
      if (!host->listen(path)) qFatal("cannot listen: %s", qPrintable(host->errorString()));
      transport = std::make_unique<LocalSocketTransport>(path);
    } else {
      transport = std::make_unique<InProcessTransport>(&engine);
    }
    auto channel =
        std::make_unique<MethodChannel>(MethodChannel::kVpnChannelName, std::move(transport));
    service = std::make_unique<PlatformVpnService>(std::move(channel), &secure,
                                                   pollTiming(interval, limit));
    return *service;
  }
};

// Turns the recorded emissions into a list, oldest first, so a test compares the whole history and
// notices an extra or repeated event as well as a missing one.
QList<VpnStatus> statuses(const QSignalSpy& spy) {
  QList<VpnStatus> out;
  for (const auto& args : spy) out.append(args.at(0).value<VpnStatus>());
  return out;
}

// Both keys have 44 characters, the length of a 32-byte key in Base64. Each repeats one letter, so
// a leaked piece of the private key is found in any text by searching for "kkkkkkkk".
LiNode wireGuardNode() {
  LiNode node;
  node.id = 3;
  node.name = "Tokyo";
  node.url = "wg.example.com";
  node.protocol = VpnProtocol::wireguard;
  node.port = 51820;
  node.publicKey = QString(44, 'P');
  node.dnsServers = {"10.0.0.53", "8.8.8.8"};
  node.doh = {"https://doh.example/dns-query"};
  node.clientPrivateKey = QString(44, 'k');
  node.clientIpAddress = "10.7.0.2/32";
  return node;
}

}  // namespace

// A slot that needs an engine makes its own, so knobs, recorded calls and the last status never
// carry over from one row to the next.
class TstPlatformVpnService : public QObject {
  Q_OBJECT

 private slots:
  void firstPollBroadcastsAndRepeatsAreSilent() {
    Bench b;
    QSignalSpy spy(&b.start(), &VpnService::statusChanged);
    // Five calls with one event between them show that only a change is emitted, not every answer.
    QTRY_VERIFY(b.engine.calls().size() >= 5);
    QCOMPARE(statuses(spy), QList<VpnStatus>{VpnStatus::disconnected});
    // A forced state can arrive by push or by the next poll. Whichever is first emits it and the
    // other has to stay silent, so the count grows by exactly one.
    b.engine.forceState("connecting");
    QTRY_COMPARE(spy.count(), 2);
    b.engine.forceState("connected");
    QTRY_COMPARE(spy.count(), 3);
    QCOMPARE(statuses(spy), (QList<VpnStatus>{VpnStatus::disconnected, VpnStatus::connecting,
                                              VpnStatus::connected}));
  }

  // Pushed texts follow the same strict reading as polled ones: an unknown word or "Connected"
  // with a capital becomes VpnStatus::error.
  void pushedStatusIsBroadcastAtOnce_data() {
    QTest::addColumn<Wire>("wire");
    QTest::addColumn<QString>("pushed");
    QTest::addColumn<VpnStatus>("expected");
    QTest::newRow("socket, connected") << Wire::socket << "connected" << VpnStatus::connected;
    QTest::newRow("socket, unknown text") << Wire::socket << "reconnecting" << VpnStatus::error;
    QTest::newRow("in process, connected")
        << Wire::inProcess << "connected" << VpnStatus::connected;
    QTest::newRow("in process, other case") << Wire::inProcess << "Connected" << VpnStatus::error;
  }

  // Every poll hangs, so whatever reaches the stream was pushed; the poll that began before the
  // push cannot overrule it, and later polls that agree add nothing.
  void pushedStatusIsBroadcastAtOnce() {
    QFETCH(Wire, wire);
    QFETCH(QString, pushed);
    QFETCH(VpnStatus, expected);
    Bench b;
    b.engine.knobs.hangingMethods = {"getStatus"};
    // The limit of 1h keeps the held poll from being given up, which would put "connecting" on the
    // stream.
    PlatformVpnService& service = b.start(20ms, 1h, wire);
    QSignalSpy spy(&service, &VpnService::statusChanged);
    // The first poll's call is what opens the connection the events come over.
    QTRY_COMPARE(b.engine.methodsCalled(), QStringList{"getStatus"});
    b.engine.forceState(pushed);
    QTRY_COMPARE(statuses(spy), QList<VpnStatus>{expected});
    QVERIFY(service.isPolling());
    // Still a single call although the 20 ms interval goes on: no new query starts while one is
    // unanswered.
    QCOMPARE(b.engine.methodsCalled(), QStringList{"getStatus"});

    // The held poll now answers "disconnected", the ones after it the pushed state.
    b.engine.knobs.hangingMethods.clear();
    b.engine.releaseHangs();
    // Four calls mean the held one plus three later polls, enough to show that neither the
    // outdated answer nor the repeats reach the stream.
    QTRY_VERIFY(b.engine.methodsCalled().size() >= 4);
    QCOMPARE(statuses(spy), QList<VpnStatus>{expected});
    QCOMPARE(service.lastStatus(), std::optional<VpnStatus>(expected));
  }

  void polledAnswerReachesTheStream_data() {
    QTest::addColumn<Wire>("wire");
    QTest::addColumn<QVariant>("answer");  // what getStatus answers; invalid: it fails
    QTest::addColumn<VpnStatus>("expected");
    // Both wires run the same four answers, eight rows in all, since a value that crosses the
    // socket is encoded and decoded on the way and must still read the same.
    for (const Wire wire : {Wire::socket, Wire::inProcess}) {
      const char* name = wire == Wire::socket ? "socket" : "in process";
      QTest::addRow("%s, connected", name) << wire << QVariant("connected") << VpnStatus::connected;
      QTest::addRow("%s, unknown text", name)
          << wire << QVariant("reconnecting") << VpnStatus::error;
      QTest::addRow("%s, not a text", name) << wire << QVariant(42) << VpnStatus::error;
      QTest::addRow("%s, engine error", name) << wire << QVariant() << VpnStatus::error;
    }
  }

  // The engine pushes nothing here: only the poll can tell the stream.
  void polledAnswerReachesTheStream() {
    QFETCH(Wire, wire);
    QFETCH(QVariant, answer);
    QFETCH(VpnStatus, expected);
    Bench b;
    PlatformVpnService& service = b.start(20ms, 1h, wire);
    QSignalSpy spy(&service, &VpnService::statusChanged);
    // The starting status has to be seen before the answer is changed; otherwise the first event
    // could already be the expected one and the two-entry history below would not come about.
    QTRY_COMPARE(statuses(spy), QList<VpnStatus>{VpnStatus::disconnected});
    if (answer.isValid()) {
      b.engine.knobs.statusAnswer = answer;
    } else {
      // An invalid QVariant in the row stands for a failing call, so it becomes an engine error
      // here and not an answer.
      b.engine.knobs.methodErrors.insert("getStatus", ChannelError("BROKEN", "no status"));
    }
    QTRY_COMPARE(statuses(spy), (QList<VpnStatus>{VpnStatus::disconnected, expected}));
    // Later polls that agree add nothing.
    const qsizetype polled = b.engine.calls().size();
    // Counting from the number of calls at this moment guarantees three fresh polls after the
    // change, whatever had run before.
    QTRY_VERIFY(b.engine.calls().size() >= polled + 3);
    QCOMPARE(spy.count(), 2);
  }

  void lateAnswerOfAGivenUpPollIsDropped_data() {
    QTest::addColumn<Wire>("wire");
    QTest::newRow("socket") << Wire::socket;
    QTest::newRow("in process") << Wire::inProcess;
  }

  // Each answer comes after the poll's limit: the stream says connecting, and the late
  // "connected" answers never overrule it.
  void lateAnswerOfAGivenUpPollIsDropped() {
    QFETCH(Wire, wire);
    Bench b;
    b.engine.knobs.statusAnswer = QString("connected");
    // An answer takes 120 ms but a poll is given up after 40 ms, so each one arrives when its poll
    // is already over.
    b.engine.knobs.methodDelayMs.insert("getStatus", 120);
    PlatformVpnService& service = b.start(10ms, 40ms, wire);
    QSignalSpy spy(&service, &VpnService::statusChanged);
    // With calls about 40 ms apart, the sixth starts at roughly 200 ms. The first answer is due at
    // 120 ms, so late answers have had time to do harm by then.
    QTRY_VERIFY(b.engine.calls().size() >= 6);
    QCOMPARE(statuses(spy), QList<VpnStatus>{VpnStatus::connecting});
  }

  // An engine host that goes away fails the poll in flight: the stream says error.
  void pollOfAVanishedEngineReadsAsError() {
    Bench b;
    b.engine.knobs.hangingMethods = {"getStatus"};
    PlatformVpnService& service = b.start(20ms, 1h, Wire::socket);
    QSignalSpy spy(&service, &VpnService::statusChanged);
    QTRY_VERIFY(service.isPolling());
    // The call has to have reached the engine before the host goes, or the test would cover a
    // failed connection attempt and not a poll in flight.
    QTRY_COMPARE(b.engine.methodsCalled(), QStringList{"getStatus"});
    // A poll that runs out of time reads as connecting, and the 1h limit rules that out here, so
    // the error can only come from the lost connection.
    b.host.reset();
    QTRY_COMPARE(statuses(spy), QList<VpnStatus>{VpnStatus::error});
    b.engine.knobs.hangingMethods.clear();
    b.engine.releaseHangs();
    QCoreApplication::processEvents();
  }

  void hangingEngineReadsAsConnectingOnce() {
    Bench b;
    b.engine.knobs.hangingMethods = {"getStatus"};
    // Giving up after 60 ms leaves the status unknown, which the stream shows as connecting. By
    // the third call two polls have been given up, yet the event appears once.
    PlatformVpnService& service = b.start(20ms, 60ms);
    QSignalSpy spy(&service, &VpnService::statusChanged);
    QTRY_VERIFY(b.engine.calls().size() >= 3);
    QCOMPARE(statuses(spy), QList<VpnStatus>{VpnStatus::connecting});
    // One query at a time: the calls are spaced by the limit, not by the 20 ms tick.
    QVERIFY(b.engine.calls().size() <= 6);
    // Nothing may stay held when the engine goes: a held call's frame would never end.
    b.engine.knobs.hangingMethods.clear();
    // Releasing only makes the held calls ready to finish; the event loop has to turn once more
    // for them to do so while the Bench still exists.
    b.engine.releaseHangs();
    QCoreApplication::processEvents();
  }

  void answersThatAreNotAKnownStatus_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::newRow("other case") << QVariant("Connected");
    QTest::newRow("unknown text") << QVariant("reconnecting");
    QTest::newRow("not a text") << QVariant(5);
  }
  void answersThatAreNotAKnownStatus() {
    QFETCH(QVariant, answer);
    Bench b;
    // Set before the first poll runs, so error is the first and only event, with no "disconnected"
    // ahead of it.
    b.engine.knobs.statusAnswer = answer;
    QSignalSpy spy(&b.start(), &VpnService::statusChanged);
    QTRY_VERIFY(b.engine.calls().size() >= 4);
    QCOMPARE(statuses(spy), QList<VpnStatus>{VpnStatus::error});
  }

  void failingPollAfterErrorGivesNoSecondEvent() {
    Bench b;
    b.engine.forceState("connected");
    QSignalSpy spy(&b.start(), &VpnService::statusChanged);
    QTRY_COMPARE(spy.count(), 1);
    // Only the getStatus call fails; the engine's own state remains "connected". That is why
    // clearing the error below is enough to bring the third event.
    b.engine.knobs.methodErrors.insert("getStatus", ChannelError("BROKEN", "engine failed"));
    QTRY_COMPARE(spy.count(), 2);
    const int callsAtError = b.engine.calls().size();
    QTRY_VERIFY(b.engine.calls().size() >= callsAtError + 4);  // polling goes on
    QCOMPARE(statuses(spy), (QList<VpnStatus>{VpnStatus::connected, VpnStatus::error}));
    b.engine.knobs.methodErrors.clear();
    QTRY_COMPARE(spy.count(), 3);  // and recovers
  }

  // Calls made by the test go straight to the engine and return their result to the caller,
  // without touching the stream or the remembered status.
  void directQueries() {
    Bench b;
    PlatformVpnService& s = b.start(1h);
    QCOMPARE(run(s.getStatus()), VpnStatus::disconnected);
    QVERIFY(!s.lastStatus());  // direct queries do not broadcast
    // An invalid answer knob lets the engine report its own state again, so the forced state below
    // is what comes back.
    b.engine.knobs.statusAnswer = QVariant();
    b.engine.forceState("disconnecting");
    QCOMPARE(run(s.getStatus()), VpnStatus::disconnecting);

    QCOMPARE(run(s.getLastError()), std::nullopt);
    // A last error made of blanks counts as none, and a real one is trimmed: "  TLS handshake
    // failed \n" loses the spaces and the line break at its ends.
    b.engine.forceState("error", "   ");
    QCOMPARE(run(s.getLastError()), std::nullopt);
    b.engine.forceState("error", "  TLS handshake failed \n");
    QCOMPARE(run(s.getLastError()), std::optional<QString>("TLS handshake failed"));

    b.engine.knobs.methodErrors.insert("getStatus", ChannelError("E", "m"));
    // A direct query hands the engine's error to its caller, unlike a poll, which turns it into
    // VpnStatus::error.
    QVERIFY_THROWS_EXCEPTION(ChannelError, run(s.getStatus()));
  }

  void statisticsOfTheSimulatedTunnel_data() {
    QTest::addColumn<Wire>("wire");
    QTest::addColumn<QString>("protocol");
    QTest::newRow("in process, wireguard") << Wire::inProcess << "wireguard";
    QTest::newRow("socket, ssl") << Wire::socket << "ssl";
  }

  // Made-up figures, but read as a real engine's: the connect's address and endpoint, traffic
  // that grows, a handshake only for WireGuard; once down, only the state.
  void statisticsOfTheSimulatedTunnel() {
    QFETCH(Wire, wire);
    QFETCH(QString, protocol);
    Bench b;
    b.engine.knobs.connectDelayMs = 0;
    PlatformVpnService& s = b.start(1h, 150ms, wire);
    QCOMPARE(run(s.getStatistics()), TunnelStatistics{});

    ChannelMap map;
    // Every key the engine expects gets an empty text first, and the ones that matter here are
    // then overwritten with values of the right type.
    for (const QString& key : SimulatedEngine::connectKeys()) map.insert(key, QString());
    map.insert("server", "192.0.2.1");
    map.insert("port", 51820);
    map.insert("protocol", protocol);
    map.insert("clientIpAddress", "10.7.0.2/32");
    for (const char* key : {"dnsServers", "doh", "dnsFallback", "routes"})
      map.insert(key, QStringList());
    map.insert("splitRouting", true);
    // Goes to the engine directly and not through the service's connect(), which for ssl would
    // first need a gateway to sign in to.
    run(b.engine.handle("connect", map));
    QTRY_COMPARE(b.engine.state(), QString("connected"));

    // Taken in milliseconds before the query, so a tunnel that is already up must have started no
    // later than this.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const TunnelStatistics first = run(s.getStatistics());
    QCOMPARE(first.state, VpnStatus::connected);
    QCOMPARE(first.interfaceName, std::optional<QString>("sim0"));
    QCOMPARE(first.address, std::optional<QString>("10.7.0.2/32"));
    QCOMPARE(first.addresses, QStringList{"10.7.0.2/32"});
    QCOMPARE(first.endpoint, std::optional<QString>("192.0.2.1:51820"));
    QCOMPARE(first.transport, std::optional<QString>("simulated"));
    QVERIFY(first.rxBytes && first.txBytes && *first.rxBytes >= 0);
    QVERIFY(first.connectedSince && *first.connectedSince <= before);
    // lastReceived counts seconds, so the bound is divided by 1000; the extra second allows for
    // the clock moving on between the two readings.
    QVERIFY(first.lastReceived && *first.lastReceived <= before / 1000 + 1);
    QCOMPARE(first.latestHandshake.has_value(), protocol == "wireguard");
    // connectedSince is in milliseconds and the handshake in seconds, so the former is scaled down
    // before they are compared.
    if (first.latestHandshake) QVERIFY(*first.latestHandshake >= *first.connectedSince / 1000);
    // QTRY_VERIFY evaluates its expression again on each try, so this asks the engine anew until
    // the counter has passed the first reading.
    QTRY_VERIFY(run(s.getStatistics()).rxBytes.value_or(0) > *first.rxBytes);

    // Once down, the answer has to equal a default value: no address, endpoint or counter may
    // linger from the last tunnel.
    b.engine.forceState("disconnected");
    QCOMPARE(run(s.getStatistics()), TunnelStatistics{});
  }

  // QVariant::toBool() would turn both "true" and 1 into true. An elevation claim must not rest on
  // such a conversion, so only a real boolean counts.
  void isElevatedNeedsTheBooleanTrue_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<bool>("elevated");
    QTest::newRow("true") << QVariant(true) << true;
    QTest::newRow("false") << QVariant(false) << false;
    QTest::newRow("text true") << QVariant("true") << false;
    QTest::newRow("one") << QVariant(1) << false;
    QTest::newRow("no value") << QVariant() << false;
  }
  void isElevatedNeedsTheBooleanTrue() {
    QFETCH(QVariant, answer);
    QFETCH(bool, elevated);
    Bench b;
    b.engine.knobs.elevationAnswer = answer;
    QCOMPARE(run(b.start(1h).isElevated()), elevated);
  }

  void networkConfigMap() {
    Bench b;
    PlatformVpnService& s = b.start(1h);
    NetworkConfig config;
    config.dnsServers = {"8.8.8.8"};
    config.routes = {"10.0.0.0/8"};
    run(s.applyNetworkConfig(config));
    // No mtu was set, so 1380 is the default that NetworkConfig brings along; it is sent even when
    // the caller does not choose one.
    QCOMPARE(b.engine.networkConfig(), (ChannelMap{{"dnsServers", QStringList{"8.8.8.8"}},
                                                   {"routes", QStringList{"10.0.0.0/8"}},
                                                   {"mtu", 1380}}));
    config.mtu = 1420;
    run(s.applyNetworkConfig(config));
    QCOMPARE(b.engine.networkConfig().value("mtu").toInt(), 1420);
    run(s.applyDefaultRoute());
    QVERIFY(b.engine.defaultRouteApplied());
  }

  void leakProtectionMap_data() {
    QTest::addColumn<Wire>("wire");
    QTest::addColumn<bool>("allowLan");
    QTest::newRow("in process, LAN blocked") << Wire::inProcess << false;
    QTest::newRow("socket, LAN blocked") << Wire::socket << false;
    QTest::newRow("socket, LAN allowed") << Wire::socket << true;
  }
  void leakProtectionMap() {
    QFETCH(Wire, wire);
    QFETCH(bool, allowLan);
    Bench b;
    PlatformVpnService& s = b.start(1h, 150ms, wire);
    // The opposite value goes first, so the final state cannot be right merely because the engine
    // started out that way.
    run(s.setLeakProtection(!allowLan));
    run(s.setLeakProtection(allowLan));
    QCOMPARE(b.engine.calls().last().method, QString("setLeakProtection"));
    QCOMPARE(b.engine.calls().last().args, std::optional(ChannelMap{{"allowLan", allowLan}}));
    QCOMPARE(b.engine.allowLan(), allowLan);
  }

  // The account password stays in the client's process: an engine service gets the key empty.
  void wireGuardConnectMapAndLogLine_data() {
    QTest::addColumn<Wire>("wire");
    QTest::addColumn<QString>("password");
    QTest::newRow("in process") << Wire::inProcess << "pa ss";
    QTest::newRow("socket") << Wire::socket << "";
  }
  void wireGuardConnectMapAndLogLine() {
    QFETCH(Wire, wire);
    QFETCH(QString, password);
    Bench b;
    PlatformVpnService& s = b.start(1h, 150ms, wire);
    // Has to exist before the connect, since it can only hold lines logged during its lifetime.
    LogCapture log;
    const LiNode node = wireGuardNode();
    // The options are filled by position: password, protocol, routes, split routing, user name.
    // The protocol is also in the node, and both have to agree.
    run(s.connect(
        node, VpnConnectOptions{
                  "pa ss", VpnProtocol::wireguard, {"10.0.0.0/8", "1.2.3.0/24"}, false, "alice"}));
    const ChannelMap& map = b.engine.lastConnectMap();
    // The key sets must match exactly, so a key added or dropped on one side alone fails here even
    // if its value would be empty.
    QCOMPARE(map.keys(), SimulatedEngine::connectKeys());
    // The node's DNS servers appear twice, as the servers and as the fallback, because the node
    // also has a DoH address and the strategy is doh_first. A WireGuard connect has no gateway
    // session, so sessionCookie is present but empty.
    const ChannelMap expected{
        {"server", "wg.example.com"},
        {"port", 51820},
        {"protocol", "wireguard"},
        {"username", "alice"},
        {"password", password},
        {"serverPublicKey", node.publicKey},
        {"clientPrivateKey", node.clientPrivateKey},
        {"clientIpAddress", "10.7.0.2/32"},
        {"dnsServers", QStringList{"10.0.0.53", "8.8.8.8"}},
        {"doh", QStringList{"https://doh.example/dns-query"}},
        {"dnsFallback", QStringList{"10.0.0.53", "8.8.8.8"}},
        {"dnsStrategy", "doh_first"},
        {"sessionCookie", ""},
        {"routes", QStringList{"10.0.0.0/8", "1.2.3.0/24"}},
        {"splitRouting", false},
    };
    QCOMPARE(map, expected);
    QCOMPARE(b.engine.state(), QString("connecting"));
    // The public key shows its first eight characters and its length, the private key only its
    // length. The password is left out altogether.
    QCOMPARE(log.first("connect params:"),
             QString("connect params: server=wg.example.com port=51820 protocol=wireguard "
                     "dnsServers=[10.0.0.53, 8.8.8.8] doh=[https://doh.example/dns-query] "
                     "dnsStrategy=doh_first dnsFallback=[10.0.0.53, 8.8.8.8] "
                     "routes=2条=[10.0.0.0/8, 1.2.3.0/24] splitRouting=false "
                     "publicKey=PPPPPPPP...(44) privateKey=...(44) clientIp=10.7.0.2/32 "
                     "nodeUrl=wg.example.com nodeName=Tokyo nodePort=51820"));
    // Checks every captured line and not just the parameter line, so a secret logged elsewhere
    // during the connect fails too.
    for (const QString& line : log.messages)
      QVERIFY(!line.contains("kkkkkkkk") && !line.contains("pa ss"));
  }

  // The limit is eight characters. A public key of eight is shown whole, and one of nine becomes
  // "ABCDEFGH...(9)". A private key never shows a character: up to eight the line only tells
  // whether it is empty, beyond that its length.
  void keyMasking_data() {
    QTest::addColumn<QString>("publicKey");
    QTest::addColumn<QString>("privateKey");
    QTest::addColumn<QString>("expected");
    QTest::newRow("short public, empty private") << "ABCDEFGH"
                                                 << ""
                                                 << "publicKey=ABCDEFGH privateKey=(empty=true)";
    QTest::newRow("short private") << ""
                                   << "abcdefgh"
                                   << "publicKey= privateKey=(empty=false)";
    QTest::newRow("nine characters") << "ABCDEFGHI"
                                     << "abcdefghi"
                                     << "publicKey=ABCDEFGH...(9) privateKey=...(9)";
  }
  void keyMasking() {
    QFETCH(QString, publicKey);
    QFETCH(QString, privateKey);
    QFETCH(QString, expected);
    LiNode node = wireGuardNode();
    node.publicKey = publicKey;
    // The private key is read from the map and the public key from the node, so each has to be set
    // in its own place. Keys missing from the map are tolerated.
    const ChannelMap map{{"clientPrivateKey", privateKey}};
    QVERIFY(PlatformVpnService::connectParamsLine(map, node).contains(expected));
  }

  void privateKeyFallsBackToTheStoredKey_data() {
    QTest::addColumn<bool>("storeWorks");
    QTest::addColumn<QString>("expectedKey");
    QTest::addColumn<int>("failuresLogged");
    QTest::newRow("stored key") << true << "stored-private-key-0123456789" << 0;
    QTest::newRow("unreadable store") << false << "" << 1;
  }

  // A node without a key of its own connects with the stored one, read at the first connect that
  // needs it and never at start; an unreadable store is logged and the connect goes
  // on without a key.
  void privateKeyFallsBackToTheStoredKey() {
    QFETCH(bool, storeWorks);
    QFETCH(QString, expectedKey);
    QFETCH(int, failuresLogged);
    Bench b;
    b.secure.values.insert("wg_client_private_key", "stored-private-key-0123456789");
    // An unreadable store still holds the value, so the second row tests the failure to read and
    // not a missing entry.
    b.secure.unavailable = !storeWorks;
    LogCapture log;
    PlatformVpnService& s = b.start(1h);
    // Gives a read started by the constructor time to show itself; without the wait the two checks
    // below could pass too early.
    QTest::qWait(20);
    QVERIFY(!s.restoredPrivateKey());
    QCOMPARE(log.count("restorePrivateKey failed: "), 0);
    LiNode node = wireGuardNode();
    node.clientPrivateKey.clear();
    run(s.connect(node, VpnConnectOptions{"p", VpnProtocol::wireguard, {}, true, "u"}));
    QCOMPARE(b.engine.lastConnectMap().value("clientPrivateKey").toString(), expectedKey);
    QCOMPARE(log.count("restorePrivateKey failed: "), failuresLogged);
    // Only a successful read is remembered; after a failure the restored key stays without a
    // value.
    QCOMPARE(s.restoredPrivateKey().has_value(), storeWorks);
  }

  // No gateway cookie means no SSL-VPN tunnel: the engine is never asked to connect.
  void sslConnectWithoutGatewayCookieFails() {
    Bench b;
    PlatformVpnService& s = b.start(1h);
    LiNode node = wireGuardNode();
    node.protocol = VpnProtocol::ssl;
    // The failed sign-in reaches the caller as a ChannelError with a fixed code and message, the
    // same type the engine's own errors have.
    try {
      run(s.connect(node, VpnConnectOptions{"p", VpnProtocol::ssl, {}, true, "u"}));
      QFAIL("connect succeeded");
    } catch (const ChannelError& e) {
      QCOMPARE(e.code(), QString("CSTP_AUTH_FAILED"));
      QCOMPARE(e.message(), std::optional<QString>("VPN gateway authentication failed"));
    }
    QVERIFY(!b.engine.methodsCalled().contains("connect"));
  }

  void givenUpConnectNeverReachesTheEngine_data() {
    QTest::addColumn<bool>("byDisconnect");  // the user pressed Disconnect, or the limit passed
    QTest::newRow("outer limit passed") << false;
    QTest::newRow("disconnect pressed") << true;
  }

  // A gateway that sends its sign-in page slowly outlives the caller's patience; the work left
  // behind must neither post the credentials nor raise the tunnel.
  void givenUpConnectNeverReachesTheEngine() {
    QFETCH(bool, byDisconnect);
    QString why;
    // Without certificates there is no TLS gateway to talk to, so the test is skipped with the
    // reason and does not fail.
    const auto certificates = test_support::TestCertificates::create(&why);
    if (!certificates) QSKIP(qPrintable(why));
    test_support::HttpFixture gateway;
    QVERIFY(
        gateway.listenTls(certificates->serverCertificateFile(), certificates->serverKeyFile()));
    test_support::ScriptedReply page = test_support::ScriptedReply::text(200, {}, "text/html");
    // The page comes in two pieces 600 ms apart, so it is still incomplete when the caller gives
    // up after 200 ms.
    page.chunks = {"<html>", "<form></form></html>"};
    page.chunkInterval = 600ms;
    gateway.enqueue(page);
    // A second reply with a session cookie lies ready on purpose: if the abandoned attempt did go
    // on, its sign-in would succeed and lead to a connect, which the checks at the end would
    // notice.
    gateway.enqueue(
        test_support::ScriptedReply::text(200, {}).withHeader("Set-Cookie", "webvpn=s"));

    // Put together by hand because Bench::start() has no way to set the sign-in's extra CA file.
    // Engine and store are declared before the service, so they outlive it.
    SimulatedEngine engine;
    auto channel = std::make_unique<MethodChannel>(MethodChannel::kVpnChannelName,
                                                   std::make_unique<InProcessTransport>(&engine));
    PlatformVpnService::Timing timing = pollTiming(1h, 150ms);
    // The gateway's certificate comes from the test's own CA, which has to be named here for the
    // TLS connection to be accepted.
    timing.gatewaySignIn.extraCaFile = certificates->caFile();
    MemorySecureStore secure;
    PlatformVpnService service(std::move(channel), &secure, timing);
    LiNode node = wireGuardNode();
    node.protocol = VpnProtocol::ssl;
    node.url = QStringLiteral("127.0.0.1");
    node.port = gateway.port();

    // The time limit ends only the waiting. The connect itself carries on behind it, and that
    // leftover is what the two rows have to stop.
    const bool answered = run(withTimeout(
        service.connect(node, VpnConnectOptions{"p", VpnProtocol::ssl, {}, true, "u"}), 200ms));
    QVERIFY(!answered);
    // Both ways out must have the same effect on the pending attempt: disconnect() is awaited like
    // any other call, abandonConnect() returns at once.
    if (byDisconnect) {
      run(service.disconnect());
    } else {
      service.abandonConnect();
    }
    // Long enough for the page to finish and the rest of the attempt to have run.
    QTest::qWait(1500);
    // One request is the sign-in page alone; a second would be the posted credentials.
    QCOMPARE(gateway.requestCount(), 1);
    QVERIFY(!engine.methodsCalled().contains("connect"));
  }

  void engineErrorsPassThrough() {
    Bench b;
    b.engine.knobs.methodErrors.insert("connect",
                                       ChannelError("VPN_FAILED", "no tun device", "details"));
    PlatformVpnService& s = b.start(1h);
    try {
      run(s.connect(wireGuardNode(),
                    VpnConnectOptions{"p", VpnProtocol::wireguard, {}, true, "u"}));
      QFAIL("connect succeeded");
    } catch (const ChannelError& e) {
      // The three parts are joined as code, colon, message, then details, so nothing the engine
      // said is lost on the way.
      QCOMPARE(e.text(), QString("VPN_FAILED: no tun device details"));
    }
  }

  // Only text with a scheme is taken apart as a URL. The port passed in, 443 in every row, is used
  // where the URL gives none.
  void normalizeEndpoint_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("bare host") << "vpn.example.com"
                               << "vpn.example.com" << 443;
    QTest::newRow("ip literal") << "203.0.113.9"
                                << "203.0.113.9" << 443;
    // Without "//" the text is kept whole as the host, colon and number included, and the passed
    // port applies.
    QTest::newRow("host colon port without slashes") << "vpn.example.com:8443"
                                                     << "vpn.example.com:8443" << 443;
    QTest::newRow("https default port") << "https://vpn.example.com:443/x"
                                        << "vpn.example.com" << 443;
    QTest::newRow("https other port") << "https://vpn.example.com:8443"
                                      << "vpn.example.com" << 8443;
    // Port 80 is the default of http and counts as not given, so the result is 443 and not 80.
    QTest::newRow("http default port") << "http://vpn.example.com:80"
                                       << "vpn.example.com" << 443;
    QTest::newRow("scheme without default port") << "udp://wg.example.com:51821"
                                                 << "wg.example.com" << 51821;
    QTest::newRow("url without port") << "https://vpn.example.com/"
                                      << "vpn.example.com" << 443;
    // The brackets belong to the URL's notation and are dropped from the host.
    QTest::newRow("ipv6") << "https://[2001:db8::1]:9443"
                          << "2001:db8::1" << 9443;
  }
  void normalizeEndpoint() {
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(int, port);
    // Static and free of any engine, so no Bench is needed.
    const auto [h, p] = PlatformVpnService::_normalizeEndpoint(url, 443);
    QCOMPARE(h, host);
    QCOMPARE(p, port);
  }

  void engineTraceMasksSecrets() {
    QTemporaryDir dir;
    const QString trace = dir.filePath("trace.jsonl");
    Bench b(trace);
    // In process on purpose: over a socket the engine gets an empty password, and the trace would
    // have nothing to mask.
    PlatformVpnService& s = b.start(1h);
    run(s.connect(wireGuardNode(),
                  VpnConnectOptions{"secret-pw-42", VpnProtocol::wireguard, {}, true, "alice"}));
    // The engine is still alive at this point, so the connect has to be on disk by the time the
    // call returns.
    QFile file(trace);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.contains("\"method\":\"connect\""));
    // The user name has to stay readable, which shows that the trace masks chosen values and does
    // not simply drop the arguments.
    QVERIFY(text.contains("alice"));
    QVERIFY(!text.contains("secret-pw-42"));
    QVERIFY(!text.contains("kkkkkkkk"));
  }
};

QTEST_GUILESS_MAIN(TstPlatformVpnService)
#include "tst_platform_vpn_service.moc"
