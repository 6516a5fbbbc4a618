// The tunnel state machine over a backend and a network that the test drives: what each request
// does in each state (or which error it gets), how the backend's and the network's events move the
// state, that a stale event or lookup changes nothing, and that every tunnel is torn down once.
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "engine/tunnel_state_machine.h"
#include "test_util.h"

namespace {

// Tests send requests through call() or handle(), emit the fakes' signals by hand, and read the
// outcome from the machine's state, its last error and gJournal, where the fakes write down what
// they were asked. FakePlatform builds a backend and a network when the machine wants them and
// keeps guarded pointers, so a test can still reach them or see that they are gone. reach() takes
// a new machine to a given state. The machine works partly from the event loop, so many checks
// have to wait for their result instead of reading it at once.
const QString kPrivateKey = QStringLiteral("YOurKEYisNOTreallyHEREbutITis32bytes0000000=");
const QString kPublicKey = QStringLiteral("c2VydmVyIHB1YmxpYyBrZXkgb2YgMzIgYnl0ZXMhISE=");

// A request the machine accepts as it stands; tests swap single values to make it wrong. With
// split left true the firewall does not block, so the tests about blocking pass false or switch
// the default route on later.
ChannelMap connectMap(const QString& server = QStringLiteral("192.0.2.1"), bool split = true) {
  return ChannelMap{{"server", server},
                    {"port", 51820},
                    {"protocol", "wireguard"},
                    {"username", "alice"},
                    {"password", ""},
                    {"serverPublicKey", kPublicKey},
                    {"clientPrivateKey", kPrivateKey},
                    {"clientIpAddress", "10.77.0.10/32"},
                    {"dnsServers", QStringList{"10.77.0.1"}},
                    {"doh", QStringList{}},
                    {"dnsFallback", QStringList{}},
                    {"dnsStrategy", "doh_first"},
                    {"sessionCookie", ""},
                    {"routes", QStringList{"10.77.0.0/16"}},
                    {"splitRouting", split}};
}

// Everything the fakes were asked, in order, for the whole test.
QStringList gJournal;

class FakeBackend : public TunnelBackend {
 public:
  ~FakeBackend() override { gJournal << QStringLiteral("backend destroyed"); }
  // Only records the request and returns: no event follows by itself, so a tunnel stays connecting
  // until the test emits one.
  void start(const ConnectRequest& request, const IpAddress& endpoint, quint32 mark) override {
    gJournal << QStringLiteral("backend start %1 mark %2").arg(endpoint.toString()).arg(mark);
    started = request;
  }
  QCoro::Task<void> stop() override {
    gJournal << QStringLiteral("backend stop");
    co_return;
  }
  // Fixed numbers that statisticsOfTheTunnel looks for again. No time of last reception is set,
  // and that test expects the key to be absent.
  TunnelCounters counters() override {
    TunnelCounters counters;
    counters.rxBytes = 1000;
    counters.txBytes = 2000;
    counters.latestHandshake = 1700000000;
    return counters;
  }
  void networkChanged() override { gJournal << QStringLiteral("backend networkChanged"); }

  // Call it after start(): the interface's addresses come from the request kept there, and before
  // that the list would be empty.
  void ready() {
    TunnelInterface interface;
    interface.name = QStringLiteral("vwm0");
    interface.addresses = started.clientAddresses;
    interface.transport = QStringLiteral("wireguard-go");
    emit interfaceReady(interface);
  }

  ConnectRequest started;
};

class FakeNetwork : public TunnelNetwork {
 public:
  ~FakeNetwork() override { gJournal << QStringLiteral("network destroyed"); }
  QCoro::Task<void> bringUp(TunnelInterface interface, Plan plan, QString setupCode) override {
    gJournal << QStringLiteral("network bringUp %1 full %2 bypass %3")
                    .arg(interface.name)
                    .arg(plan.fullTunnel)
                    .arg(plan.bypass.size());
    // The call is already in the journal when this throws, so a failed attempt leaves a trace too.
    // Thrown inside a coroutine, the error is kept in the task and reaches the machine when it
    // awaits the result.
    if (!failBringUp.isEmpty()) throw ChannelError(failBringUp, QStringLiteral("cannot"));
    Q_UNUSED(setupCode);
    co_return;
  }
  QCoro::Task<void> applyConfig(QList<IpAddress> dns, QList<IpPrefix> routes, int mtu) override {
    gJournal << QStringLiteral("network applyConfig %1 %2 %3")
                    .arg(dns.size())
                    .arg(routes.size())
                    .arg(mtu);
    co_return;
  }
  QCoro::Task<void> setFullTunnel(bool on) override {
    gJournal << QStringLiteral("network full %1").arg(on);
    co_return;
  }
  QCoro::Task<void> setBypass(QList<IpPrefix> targets) override {
    QStringList texts;
    for (const IpPrefix& target : targets) texts << target.toString();
    gJournal << QStringLiteral("network bypass ") + texts.join(QLatin1Char(','));
    co_return;
  }
  QCoro::Task<void> tearDown() override {
    gJournal << QStringLiteral("network tearDown");
    // The journal line above marks the start of the tear-down, not its end. The flag is read once,
    // here, so it must be set before the tear-down begins; after that only release() lets it
    // finish, and a release sent before this wait begins is lost.
    if (holdTearDown) co_await qCoro(this, &FakeNetwork::released);
    co_return;
  }
  void release() { emit released(); }

  QString failBringUp;
  bool holdTearDown = false;

  Q_OBJECT
 signals:
  void released();
};

class FakeFirewall : public TunnelFirewall {
 public:
  void block(const Policy& policy) override {
    QStringList dns;
    for (const IpAddress& server : policy.dnsServers) dns << server.toString();
    gJournal << QStringLiteral("firewall block %1:%2 lan %3 dns %4")
                    .arg(policy.endpoint.toString())
                    .arg(policy.port)
                    .arg(policy.allowLocalNetworks)
                    .arg(dns.join(QLatin1Char(',')));
    blockingNow = true;
  }
  // Logs only when a block was in place, so a lift with nothing to lift leaves no line in the
  // journal.
  void lift() override {
    if (blockingNow) gJournal << QStringLiteral("firewall lift");
    blockingNow = false;
  }
  bool blocking() const override { return blockingNow; }
  bool blockingNow = false;
};

class FakePlatform : public TunnelPlatform {
 public:
  // Ownership goes to the machine. The list keeps a QPointer, which turns null when the backend is
  // destroyed, and entries are not removed, so the list's size is the number of backends made so
  // far.
  std::unique_ptr<TunnelBackend> createBackend(TunnelProtocol) override {
    auto backend = std::make_unique<FakeBackend>();
    backends.append(backend.get());
    return backend;
  }
  std::unique_ptr<TunnelNetwork> createNetwork() override {
    auto network = std::make_unique<FakeNetwork>();
    // Both settings are copied when the network is made. Set them on the platform before
    // connecting; for a network that already exists, holdTearDown has to be set on the network
    // itself, as reach() does.
    network->failBringUp = failBringUp;
    network->holdTearDown = holdTearDown;
    networks.append(network.get());
    return network;
  }
  QCoro::Task<QList<IpAddress>> lookUp(QString host) override {
    gJournal << QStringLiteral("lookUp ") + host;
    // Answered later, from the event loop, as a real lookup is.
    co_await QCoro::sleepFor(std::chrono::milliseconds(lookUpDelayMs));
    // names is read after the wait, so an entry added during the delay still counts. An unknown
    // host gives an empty list, not an error.
    co_return names.value(host);
  }
  bool elevated() override { return true; }
  // 0xca6c is 51820 in decimal, the number that appears after "mark" in the journal lines the
  // tests look for.
  quint32 mark() const override { return 0xca6c; }
  // Hands out a reference to a member, so the platform must outlive the machine that uses it.
  TunnelFirewall& firewall() override { return firewallOf; }
  QString interfaceName() const override { return QStringLiteral("vwm0"); }

  FakeFirewall firewallOf;

  QList<QPointer<FakeBackend>> backends;
  QList<QPointer<FakeNetwork>> networks;
  QHash<QString, QList<IpAddress>> names;
  QString failBringUp;
  bool holdTearDown = false;
  int lookUpDelayMs = 0;
};

// Turns any outcome into one string that a table row can hold: "ok" for an empty answer, "ok:
// connected" for an answer with a value, or the bare code, such as "NOT_CONNECTED", for a
// ChannelError. The error's message is dropped, so tests that need it call handle() themselves.
QString call(TunnelStateMachine& machine, const QString& method,
             const std::optional<ChannelMap>& args = std::nullopt) {
  try {
    const QVariant result = run(machine.handle(method, args));
    return result.isValid() ? QStringLiteral("ok: ") + result.toString() : QStringLiteral("ok");
  } catch (const ChannelError& error) {
    return error.code();
  }
}

}  // namespace

// Lets the enum travel through test columns and QFETCH. The macro has to stand at global scope,
// hence its place after the unnamed namespace.
Q_DECLARE_METATYPE(TunnelState)

class TstTunnelStateMachine : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<FakePlatform> _platform;
  // Declared after _platform, which it refers to, so that it is also destroyed first.
  std::unique_ptr<TunnelStateMachine> _machine;

  // The newest backend. At least one must have been made, and the result is null once that
  // backend's tunnel has been torn down.
  FakeBackend* backend() const { return _platform->backends.last(); }

  // Drives a fresh machine into the state by the way a real tunnel goes there.
  bool reach(TunnelState state) {
    TunnelStateMachine& machine = *_machine;
    if (state == TunnelState::disconnected) return machine.tunnelState() == state;
    if (call(machine, "connect", connectMap()) != QLatin1String("ok")) return false;
    // connect answers before the backend exists, so the events below have to wait until there is
    // one to emit them.
    if (!QTest::qWaitFor([&] { return !_platform->backends.isEmpty(); })) return false;
    if (state == TunnelState::connecting) return true;
    // A tunnel that never came up ends with failed; lost is the event for one that was up, and
    // full tunnels treat the two differently.
    if (state == TunnelState::error) {
      emit backend()->failed(QStringLiteral("WG_HANDSHAKE_TIMEOUT"), QStringLiteral("no answer"));
      return QTest::qWaitFor([&] { return machine.tunnelState() == state; });
    }
    backend()->ready();
    emit backend()->established();
    if (!QTest::qWaitFor([&] { return machine.tunnelState() == TunnelState::connected; }))
      return false;
    if (state == TunnelState::connected) return true;
    if (state == TunnelState::reconnecting) {
      emit backend()->stalled();
      return QTest::qWaitFor([&] { return machine.tunnelState() == state; });
    }
    // Only disconnecting is left here. Without the hold the tear-down could finish at once and the
    // state would slip on to disconnected before the test looked. cleanup() releases it.
    _platform->networks.last()->holdTearDown = true;
    return call(machine, "disconnect") == QLatin1String("ok") &&
           machine.tunnelState() == TunnelState::disconnecting;
  }

 private slots:
  void init() {
    // The journal is global, and the fakes destroyed after the previous test wrote into it, so it
    // has to be emptied before each test counts or searches lines.
    gJournal.clear();
    _platform = std::make_unique<FakePlatform>();
    _machine = std::make_unique<TunnelStateMachine>(*_platform);
  }
  void cleanup() {
    // A tear-down still held would leave its coroutine waiting for good. Networks already
    // destroyed are null here and are skipped.
    for (const auto& network : std::as_const(_platform->networks))
      if (network) network->release();
    _machine.reset();
    _platform.reset();
  }

  void everyRequestInEveryState_data() {
    QTest::addColumn<TunnelState>("state");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("statusAfter");
    const struct {
      TunnelState state;
      const char* name;
      const char* status;  // as the channel says it
    } states[] = {{TunnelState::disconnected, "disconnected", "disconnected"},
                  {TunnelState::connecting, "connecting", "connecting"},
                  {TunnelState::connected, "connected", "connected"},
                  {TunnelState::reconnecting, "reconnecting", "connecting"},
                  {TunnelState::disconnecting, "disconnecting", "disconnecting"},
                  {TunnelState::error, "error", "error"}};
    // Six states times seven requests give 42 rows. The status text is not the state's name
    // throughout: reconnecting is reported as "connecting", so getStatus there must answer "ok:
    // connecting".
    for (const auto& [state, name, status] : states) {
      // Network settings need a network that is set up, so connecting is refused with
      // NOT_CONNECTED. Bypass targets are accepted one state earlier, because they can be kept
      // until the network comes up.
      const bool up = state == TunnelState::connected || state == TunnelState::reconnecting;
      const bool tunnel = up || state == TunnelState::connecting;
      const QString same = QString::fromLatin1(status);
      const auto row = [&](const char* method, const QString& answer, const QString& after) {
        QTest::addRow("%s: %s", name, method) << state << method << answer << after;
      };
      // Accepted in every state, even while an older tunnel is still going away, and the status
      // moves to "connecting" straight away.
      row("connect", "ok", "connecting");
      row("disconnect", "ok",
          state == TunnelState::disconnected ? QStringLiteral("disconnected")
                                             : QStringLiteral("disconnecting"));
      row("applyNetworkConfig", up ? "ok" : "NOT_CONNECTED", same);
      row("applyDefaultRoute", up ? "ok" : "NOT_CONNECTED", same);
      row("removeDefaultRoute", up ? "ok" : "NOT_CONNECTED", same);
      row("applyBypassRoutes", tunnel ? "ok" : "NOT_CONNECTED", same);
      row("getStatus", "ok: " + same, same);
    }
  }
  void everyRequestInEveryState() {
    QFETCH(TunnelState, state);
    QFETCH(QString, method);
    QFETCH(QString, answer);
    QFETCH(QString, statusAfter);
    QVERIFY2(reach(state), qPrintable(gJournal.join('\n')));
    std::optional<ChannelMap> args;
    if (method == QLatin1String("connect")) args = connectMap();
    if (method == QLatin1String("applyNetworkConfig"))
      args = ChannelMap{{"dnsServers", QStringList{"10.77.0.1"}},
                        {"routes", QStringList{"10.78.0.0/16"}},
                        {"mtu", 1380}};
    if (method == QLatin1String("applyBypassRoutes"))
      args = ChannelMap{{"routes", QStringList{"198.51.100.0/24"}}};
    QCOMPARE(call(*_machine, method, args), answer);
    // Read right after the answer, with no waiting: a disconnect answers while the tear-down is
    // still ahead, which is why the rows expect "disconnecting" and not the "disconnected" that
    // follows.
    QCOMPARE(_machine->state(), statusAfter);
  }

  // A malformed request changes nothing, in any state.
  void badRequestsAreRefusedBeforeAnythingChanges_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("code");
    QTest::newRow("protocol") << "connect"
                              << "protocol" << QVariant("ipsec") << "INVALID_ARGUMENT";
    QTest::newRow("port") << "connect"
                          << "port" << QVariant(70000) << "INVALID_PORT";
    QTest::newRow("server") << "connect"
                            << "server" << QVariant("a b") << "INVALID_ADDRESS";
    QTest::newRow("key") << "connect"
                         << "clientPrivateKey" << QVariant("short") << "WG_INVALID_KEY";
    QTest::newRow("client address")
        << "connect"
        << "clientIpAddress" << QVariant("10.77.0.10") << "INVALID_ADDRESS";
    QTest::newRow("route") << "connect"
                           << "routes" << QVariant(QStringList{"10.0.0.0/33"}) << "INVALID_ROUTE";
    QTest::newRow("dns") << "connect"
                         << "dnsServers" << QVariant(QStringList{" evil"}) << "INVALID_DNS";
    QTest::newRow("split routing of the wrong kind")
        << "connect"
        << "splitRouting" << QVariant("yes") << "INVALID_ARGUMENT";
    QTest::newRow("mtu") << "applyNetworkConfig"
                         << "mtu" << QVariant(100) << "INVALID_ARGUMENT";
    QTest::newRow("bypass target")
        << "applyBypassRoutes"
        << "routes" << QVariant(QStringList{"not a target"}) << "INVALID_ROUTE";
    QStringList many;
    for (int i = 0; i < 1025; ++i) many << QString("198.51.%1.%2").arg(i / 256).arg(i % 256);
    QTest::newRow("too many bypass targets") << "applyBypassRoutes"
                                             << "routes" << QVariant(many) << "INVALID_ROUTE";
    QStringList names;
    // 65 is far below the 1025 addresses above, so this row holds only if host names have a
    // smaller limit of their own.
    for (int i = 0; i < 65; ++i) names << QString("host%1.example").arg(i);
    QTest::newRow("too many bypass host names") << "applyBypassRoutes"
                                                << "routes" << QVariant(names) << "INVALID_ROUTE";
  }
  void badRequestsAreRefusedBeforeAnythingChanges() {
    QFETCH(QString, method);
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, code);
    QVERIFY(reach(TunnelState::connected));
    const int backends = _platform->backends.size();
    // Starts from arguments that are valid for the method, so the one value put in below is the
    // only reason to refuse. insert() replaces the valid value under the same key.
    ChannelMap args =
        method == QLatin1String("connect") ? connectMap()
        : method == QLatin1String("applyNetworkConfig")
            ? ChannelMap{{"dnsServers", QStringList{}}, {"routes", QStringList{}}, {"mtu", 1380}}
            : ChannelMap{{"routes", QStringList{}}};
    args.insert(key, value);
    QCOMPARE(call(*_machine, method, args), code);
    QCOMPARE(_machine->tunnelState(), TunnelState::connected);
    // An unchanged count and no tear-down in the journal show that a refused connect leaves the
    // running tunnel alone: checking has to come before replacing.
    QCOMPARE(_platform->backends.size(), backends);
    QVERIFY(!gJournal.contains(QStringLiteral("network tearDown")));
  }

  void unknownMethodIsNamedButNotEchoedWhole() {
    try {
      // The name comes from the caller and can be of any length. Fewer than 200 characters in the
      // message means that at most a short piece of these 100000 is repeated.
      run(_machine->handle(QString(100000, QLatin1Char('x')), std::nullopt));
      QFAIL("an unknown method was answered");
    } catch (const ChannelError& error) {
      QCOMPARE(error.code(), QStringLiteral("NOT_IMPLEMENTED"));
      QVERIFY(error.message().value_or(QString()).size() < 200);
    }
  }

  // Connected once the network is set up and traffic flows, whichever comes last; each change of
  // the channel's status is pushed once, with reconnecting shown as "connecting".
  void aTunnelsLife() {
    // Attached before the connect, because the first "connecting" is pushed during that call and
    // would otherwise be missed.
    QSignalSpy pushed(_machine.get(), &Engine::stateChanged);
    QCOMPARE(call(*_machine, "connect", connectMap()), QStringLiteral("ok"));
    QTRY_COMPARE(_platform->backends.size(), 1);
    QVERIFY(gJournal.contains(QStringLiteral("backend start 192.0.2.1 mark 51820")));
    emit backend()->established();  // traffic before the network is set up: not yet
    // Gives the event loop time to act on the signal, so that the check after it does not pass
    // merely because nothing has run yet.
    QTest::qWait(20);
    QCOMPARE(_machine->state(), QStringLiteral("connecting"));
    backend()->ready();
    QTRY_COMPARE(_machine->state(), QStringLiteral("connected"));
    // A change in the network underneath takes a connected tunnel to reconnecting and is also
    // passed on to the backend, whose recovered event brings it back.
    emit _platform->networks.last()->changed();
    QTRY_COMPARE(_machine->tunnelState(), TunnelState::reconnecting);
    QVERIFY(gJournal.contains(QStringLiteral("backend networkChanged")));
    emit backend()->recovered();
    QTRY_COMPARE(_machine->tunnelState(), TunnelState::connected);
    emit backend()->stalled();
    QTRY_COMPARE(_machine->tunnelState(), TunnelState::reconnecting);
    emit backend()->lost(QStringLiteral("WG_PEER_LOST"), QStringLiteral("the server is silent"));
    QTRY_COMPARE(_machine->state(), QStringLiteral("error"));
    QCOMPARE(_machine->lastError(), QStringLiteral("WG_PEER_LOST: the server is silent"));
    // Five events follow the first "connecting", but established alone pushes nothing: only when
    // ready comes after it does "connected" appear. The two later "connecting" entries are the
    // reconnecting phases.
    QStringList said;
    for (const QList<QVariant>& arguments : pushed) said << arguments.at(0).toString();
    QCOMPARE(said, (QStringList{"connecting", "connected", "connecting", "connected", "connecting",
                                "error"}));
    // The error state is visible before the tear-down has finished, so this waits for its last
    // step before the lines are counted and compared.
    QTRY_VERIFY(gJournal.contains(QStringLiteral("backend stop")));
    QCOMPARE(gJournal.count(QStringLiteral("network tearDown")), 1);
    // The network goes before the backend: nothing more into a tunnel that is going away.
    QVERIFY(gJournal.indexOf(QStringLiteral("network tearDown")) <
            gJournal.indexOf(QStringLiteral("backend stop")));
  }

  // A new connect replaces the tunnel: the old one is torn down first, and its late events
  // change nothing.
  void aNewConnectReplacesTheTunnelAndItsEvents() {
    QVERIFY(reach(TunnelState::connected));
    QPointer<FakeBackend> old = backend();
    // Holds the old tunnel in mid tear-down, which keeps both tunnels in play: the machine already
    // says connecting for the new one, while the old backend is alive and can still emit. The 50
    // ms wait would let a second backend appear if the machine did not hold back.
    _platform->networks.last()->holdTearDown = true;
    QCOMPARE(call(*_machine, "connect", connectMap(QStringLiteral("192.0.2.9"))),
             QStringLiteral("ok"));
    QCOMPARE(_machine->state(), QStringLiteral("connecting"));
    QTest::qWait(50);
    // The old tunnel goes away first; the new one waits for it, and the old one's late events
    // change nothing meanwhile.
    QCOMPARE(_platform->backends.size(), 1);
    QVERIFY(old);
    emit old->established();
    emit old->lost(QStringLiteral("WG_PEER_LOST"), QStringLiteral("stale"));
    QTest::qWait(20);
    QCOMPARE(_machine->state(), QStringLiteral("connecting"));
    QCOMPARE(_machine->lastError(), QString());
    _platform->networks.last()->release();
    QTRY_COMPARE(_platform->backends.size(), 2);
    QVERIFY(gJournal.indexOf(QStringLiteral("backend stop")) <
            gJournal.indexOf(QStringLiteral("backend start 192.0.2.9 mark 51820")));
    QVERIFY(!old);  // gone with its tunnel
  }

  void failuresOfASetupStepEndInError_data() {
    QTest::addColumn<QString>("code");
    QTest::newRow("route") << "ROUTE_FAILED";
    QTest::newRow("dns") << "DNS_FAILED";
    QTest::newRow("interface") << "WG_SETUP_FAILED";
  }
  void failuresOfASetupStepEndInError() {
    QFETCH(QString, code);
    // Must be set before the connect, since the network takes its copy when it is made.
    _platform->failBringUp = code;
    QCOMPARE(call(*_machine, "connect", connectMap()), QStringLiteral("ok"));
    QTRY_COMPARE(_platform->backends.size(), 1);
    backend()->ready();
    // Traffic is reported as flowing too, so the test shows that a failed setup step decides the
    // outcome: the thrown code and text come back joined, as in "DNS_FAILED: cannot".
    emit backend()->established();
    QTRY_COMPARE(_machine->state(), QStringLiteral("error"));
    QCOMPARE(_machine->lastError(), code + QStringLiteral(": cannot"));
    QTRY_VERIFY(gJournal.contains(QStringLiteral("backend stop")));
    QCOMPARE(gJournal.count(QStringLiteral("network tearDown")), 1);
  }

  void serverNamesAreLookedUp_data() {
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("endpoint");  // empty: none, the attempt fails
    // The IPv6 address comes first in the lookup's result and the IPv4 one is still chosen, so the
    // order of the answer does not decide.
    QTest::newRow("IPv4 first") << QStringList{"2001:db8::1", "192.0.2.7"} << "192.0.2.7";
    QTest::newRow("IPv6 only") << QStringList{"2001:db8::1"} << "2001:db8::1";
    QTest::newRow("no address") << QStringList{} << "";
  }
  void serverNamesAreLookedUp() {
    QFETCH(QStringList, addresses);
    QFETCH(QString, endpoint);
    for (const QString& text : addresses)
      _platform->names[QStringLiteral("vpn.example.test")].append(*IpAddress::parse(text));
    QCOMPARE(call(*_machine, "connect", connectMap(QStringLiteral("vpn.example.test"))),
             QStringLiteral("ok"));
    if (endpoint.isEmpty()) {
      QTRY_COMPARE(_machine->state(), QStringLiteral("error"));
      QVERIFY2(_machine->lastError().startsWith(QStringLiteral("WG_ENDPOINT_UNRESOLVED: ")),
               qPrintable(_machine->lastError()));
      // Without an endpoint there is nothing to start, so the attempt has to end before a backend
      // is made.
      QVERIFY(_platform->backends.isEmpty());
    } else {
      QTRY_COMPARE(_platform->backends.size(), 1);
      QVERIFY(gJournal.contains(QStringLiteral("backend start %1 mark 51820").arg(endpoint)));
    }
  }

  // A bypass list belongs to the tunnel it was made for: staged while connecting, applied with
  // the network; one whose names come back after that tunnel ended is dropped, not put on the
  // next one.
  void bypassListsBelongToTheirTunnel() {
    _platform->names[QStringLiteral("files.example.test")] = {
        *IpAddress::parse(QStringLiteral("198.51.100.7"))};
    QVERIFY(reach(TunnelState::connecting));
    QCOMPARE(
        call(*_machine, "applyBypassRoutes", ChannelMap{{"routes", QStringList{"203.0.113.0/24"}}}),
        QStringLiteral("ok"));
    backend()->ready();
    emit backend()->established();
    QTRY_COMPARE(_machine->state(), QStringLiteral("connected"));
    QVERIFY(gJournal.contains(QStringLiteral("network bringUp vwm0 full 0 bypass 1")));

    _platform->lookUpDelayMs = 200;
    // The task is kept and not awaited yet: its lookup takes 200 ms, and in that time the tunnel
    // it was meant for is ended and another connect is made. When the names arrive, the request
    // must compare the tunnel it began with to the present one, and not just ask whether there is
    // one.
    auto late = _machine->handle(QStringLiteral("applyBypassRoutes"),
                                 ChannelMap{{"routes", QStringList{"files.example.test"}}});
    QCOMPARE(call(*_machine, "disconnect"), QStringLiteral("ok"));
    QCOMPARE(call(*_machine, "connect", connectMap()), QStringLiteral("ok"));
    try {
      run(std::move(late));
      QFAIL("a stale bypass list was applied");
    } catch (const ChannelError& error) {
      QCOMPARE(error.code(), QStringLiteral("NOT_CONNECTED"));
    }
    QVERIFY(!gJournal.contains(QStringLiteral("network bypass 198.51.100.7/32")));
    QTRY_COMPARE(_platform->backends.size(), 2);
    backend()->ready();
    // The first tunnel wrote "bypass 1", so this line can only come from the second. It shows that
    // neither the staged list nor the late one was carried over.
    QTRY_VERIFY(gJournal.contains(QStringLiteral("network bringUp vwm0 full 0 bypass 0")));
  }

  void statisticsOfTheTunnel() {
    QCOMPARE(run(_machine->handle("getStatistics", std::nullopt)).toMap(),
             (QVariantMap{{"state", "disconnected"}}));
    QVERIFY(reach(TunnelState::connected));
    const QVariantMap map = run(_machine->handle("getStatistics", std::nullopt)).toMap();
    QCOMPARE(map.value("state"), QVariant("connected"));
    QCOMPARE(map.value("interface"), QVariant("vwm0"));
    QCOMPARE(map.value("address"), QVariant("10.77.0.10/32"));
    QCOMPARE(map.value("endpoint"), QVariant("192.0.2.1:51820"));
    QCOMPARE(map.value("transport"), QVariant("wireguard-go"));
    QCOMPARE(map.value("rxBytes").toLongLong(), 1000);
    QCOMPARE(map.value("txBytes").toLongLong(), 2000);
    QCOMPARE(map.value("latestHandshake").toLongLong(), 1700000000);
    // A value the backend did not supply is left out of the map. connectedSince comes from the
    // real clock, so only its sign can be checked.
    QVERIFY(!map.value("lastReceived").isValid());
    QVERIFY(map.value("connectedSince").toLongLong() > 0);
  }

  // A full tunnel blocks everything else from the connect on; once it was up and is lost, the
  // block stays (the error says so) until the user disconnects; an attempt that never came up, or
  // a split tunnel, leaves nothing blocked.
  void fullTunnelsFailClosed_data() {
    QTest::addColumn<bool>("split");
    QTest::addColumn<bool>("wasUp");
    QTest::addColumn<bool>("blockedAfter");
    QTest::newRow("full tunnel lost") << false << true << true;
    QTest::newRow("full tunnel that never came up") << false << false << false;
    QTest::newRow("split tunnel lost") << true << true << false;
  }
  void fullTunnelsFailClosed() {
    QFETCH(bool, split);
    QFETCH(bool, wasUp);
    QFETCH(bool, blockedAfter);
    QCOMPARE(call(*_machine, "connect", connectMap(QStringLiteral("192.0.2.1"), split)),
             QStringLiteral("ok"));
    QTRY_COMPARE(_platform->backends.size(), 1);
    // Checked before the backend has reported anything: the block must not wait for the tunnel to
    // be up, or traffic could go out beside it meanwhile.
    QCOMPARE(_platform->firewallOf.blocking(), !split);
    if (!split) QVERIFY(gJournal.contains("firewall block 192.0.2.1:51820 lan 1 dns 10.77.0.1"));
    if (wasUp) {
      backend()->ready();
      emit backend()->established();
      QTRY_COMPARE(_machine->state(), QStringLiteral("connected"));
      emit backend()->lost(QStringLiteral("WG_PEER_LOST"), QStringLiteral("silent"));
    } else {
      emit backend()->failed(QStringLiteral("WG_HANDSHAKE_TIMEOUT"), QStringLiteral("no answer"));
    }
    QTRY_COMPARE(_machine->state(), QStringLiteral("error"));
    QCOMPARE(_platform->firewallOf.blocking(), blockedAfter);
    // The prefix appears exactly when the block stays, so the message tells the two endings apart,
    // and the original cause must still be found in the text after it.
    QCOMPARE(_machine->lastError().startsWith(QStringLiteral("TUNNEL_LOST_BLOCKED: ")),
             blockedAfter);
    QVERIFY(
        _machine->lastError().contains(wasUp ? "WG_PEER_LOST: silent" : "WG_HANDSHAKE_TIMEOUT"));
    // From the error state a disconnect still has work to do: it is what ends a block that was
    // kept.
    QCOMPARE(call(*_machine, "disconnect"), QStringLiteral("ok"));
    QTRY_COMPARE(_machine->state(), QStringLiteral("disconnected"));
    QVERIFY(!_platform->firewallOf.blocking());
  }

  // The block follows what the tunnel is asked: all traffic on or off, the DNS servers, the
  // bypass targets, the local networks.
  void theBlockFollowsTheTunnel() {
    QVERIFY(reach(TunnelState::connected));  // split routing on: nothing blocked
    QVERIFY(!_platform->firewallOf.blocking());
    // Sent while nothing is blocked, so the choice has to be remembered: it shows up as "lan 0"
    // only when applyDefaultRoute puts the block in place. Without this request the line says "lan
    // 1".
    QCOMPARE(call(*_machine, "setLeakProtection", ChannelMap{{"allowLan", false}}),
             QStringLiteral("ok"));
    QCOMPARE(call(*_machine, "applyDefaultRoute"), QStringLiteral("ok"));
    QVERIFY(gJournal.contains("firewall block 192.0.2.1:51820 lan 0 dns 10.77.0.1"));
    QCOMPARE(call(*_machine, "applyNetworkConfig",
                  ChannelMap{{"dnsServers", QStringList{"10.77.0.53", "8.8.8.8"}},
                             {"routes", QStringList{}},
                             {"mtu", 1380}}),
             QStringLiteral("ok"));
    // The new servers replace the old one in the policy, in the order given, so the block has to
    // be put in place again while it is already active.
    QVERIFY(gJournal.contains("firewall block 192.0.2.1:51820 lan 0 dns 10.77.0.53,8.8.8.8"));
    QCOMPARE(call(*_machine, "removeDefaultRoute"), QStringLiteral("ok"));
    QVERIFY(!_platform->firewallOf.blocking());
  }

  // A block an earlier run left shows as such after a start, and a disconnect ends it.
  void aBlockLeftByAnEarlierRunShows() {
    // Set directly and not through block(), so the machine knows of the block only by asking the
    // firewall in resume().
    _platform->firewallOf.blockingNow = true;
    _machine->resume();
    QCOMPARE(_machine->state(), QStringLiteral("error"));
    QVERIFY(_machine->lastError().startsWith(QStringLiteral("TUNNEL_LOST_BLOCKED: ")));
    QCOMPARE(call(*_machine, "disconnect"), QStringLiteral("ok"));
    QTRY_COMPARE(_machine->state(), QStringLiteral("disconnected"));
    QVERIFY(!_platform->firewallOf.blocking());
  }

  void shutdownTakesTheTunnelDown() {
    QVERIFY(reach(TunnelState::connected));
    run(_machine->shutdown());
    // Compared without waiting: once the shutdown task has finished, the tear-down must be
    // complete, with the network and the backend each stopped exactly once.
    QCOMPARE(_machine->state(), QStringLiteral("disconnected"));
    QCOMPARE(gJournal.count(QStringLiteral("network tearDown")), 1);
    QCOMPARE(gJournal.count(QStringLiteral("backend stop")), 1);
  }
};

// Provides an application object without a GUI, which the timers and waits in these tests need for
// their event loop.
QTEST_GUILESS_MAIN(TstTunnelStateMachine)
#include "tst_tunnel_state_machine.moc"
