#include <QtTest>

#include "controller_rig.h"
#include "core/common/async.h"
#include "support/app_controller_test_access.h"
#include "test_util.h"

namespace {

// Where the attempt waits when it is cancelled.
enum class Point {
  rightsCheck,
  networkProbe,
  networkConfig,
  routeTable,
  leakProtection,
  engineConnect,
  terminalStatus,
  engineLastError,
  networkConfigApplied,
  bypassRoutes,
  defaultRoute,
};

// What cancels it.
enum class Canceller {
  disconnect,
  // The backend ends the session: the heartbeat's forced disconnect.
  sessionLoss,
  // A switch begun before the attempt signs in to the other service while the attempt runs.
  serviceSwitch,
  // What the window does when it closes: disconnectNow, then dispose and destruction.
  windowClose,
};

// The network probe: an answer at once, or held until opened when closed.
class ProbeGate : public QObject {
  Q_OBJECT
 public:
  bool closed = false;
  bool waiting = false;
  void open() {
    closed = false;
    emit opened();
  }
 signals:
  void opened();
};

QCoro::Task<QList<QHostAddress>> gatedProbe(QPointer<ProbeGate> gate) {
  if (gate && gate->closed) {
    gate->waiting = true;
    co_await qCoro(gate.data(), &ProbeGate::opened);
  }
  co_return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))};
}

QCoro::Task<void> runAndMark(QCoro::Task<void> task, bool* ended) {
  co_await std::move(task);
  *ended = true;
}

int countAfter(const QStringList& calls, int from, const QString& method) {
  return int(calls.mid(from).count(method));
}

// A controller signed in as alice, with carol's service saved too, over the simulated engine and
// a backend on loopback that can hold one network configuration and the route table mid-reply.
struct Rig {
  FakeBackend backend;
  std::unique_ptr<ControllerRig> rig;
  ProbeGate gate;
  bool holdNextNetworkConfig = false;
  bool holdRouteTable = false;

  Rig() {
    backend.node.insert("url", "127.0.0.1");
    backend.liInfo.insert("nodes", QJsonArray{backend.node});
    backend.accounts.insert("carol", "carol-pw");
    backend.userConfig.insert("forced_route_table_url", "/routes.txt");
    backend.routes.insert("/api/v1/vpn/network-config", [this](const auto&) {
      test_support::ScriptedReply reply = FakeBackend::envelope(backend.networkConfig);
      if (!std::exchange(holdNextNetworkConfig, false)) return reply;
      return held(reply);
    });
    backend.routes.insert("/routes.txt", [this](const auto&) {
      test_support::ScriptedReply reply =
          test_support::ScriptedReply::text(200, "10.1.0.0/16\n10.2.0.0/16\n");
      return holdRouteTable ? held(reply) : reply;
    });
    backend.routes.insert("/api/v1/vpn/heartbeat", [](const auto&) {
      return FakeBackend::json(QJsonObject{{"action", "force_disconnect"}});
    });
    // The time limits stay long: every wait of the attempt ends when the test releases it.
    rig = std::make_unique<ControllerRig>(backend);
    AppController& c = rig->c();
    run(c.login(backend.url(), "carol", "carol-pw"));
    run(c.login(backend.url(), "alice", "alice-pw"));
    QVERIFY(c.loggedIn());
    QPointer<ProbeGate> probe(&gate);
    c.networkProbe = [probe](std::chrono::milliseconds) { return gatedProbe(probe); };
    // The default route is a step of its own only for a full tunnel.
    AppControllerTestAccess::of(c)._setSplitRoutingEnabled(false);
  }

  // The reply in two pieces, the last held until the test releases it.
  static test_support::ScriptedReply held(test_support::ScriptedReply reply) {
    const qsizetype half = reply.body.size() / 2;
    reply.chunks = {reply.body.left(half), reply.body.mid(half)};
    reply.chunked = true;
    reply.holdLastChunk = true;
    return reply;
  }

  AppController& c() { return rig->c(); }
  SimulatedEngine& engine() { return rig->engine; }
  int backendRequests() { return backend.http().requestCount(); }

  QString carolId() const {
    for (const ServiceEntry& entry : rig->controller->services()) {
      if (entry.username == QLatin1String("carol")) return entry.id;
    }
    return QString();
  }

  // The engine's call that holds the attempt at the point, if any.
  static QString heldCall(Point point) {
    switch (point) {
      case Point::rightsCheck:
        return QStringLiteral("isElevated");
      case Point::leakProtection:
        return QStringLiteral("setLeakProtection");
      case Point::engineConnect:
        return QStringLiteral("connect");
      case Point::engineLastError:
        return QStringLiteral("getLastError");
      case Point::networkConfigApplied:
        return QStringLiteral("applyNetworkConfig");
      case Point::bypassRoutes:
        return QStringLiteral("applyBypassRoutes");
      case Point::defaultRoute:
        return QStringLiteral("applyDefaultRoute");
      default:
        return QString();
    }
  }

  // Sets the engine and the backend up so that the attempt stops at the point.
  void prepare(Point point) {
    SimulatedEngine::Knobs& knobs = engine().knobs;
    if (!heldCall(point).isEmpty()) knobs.hangingMethods.append(heldCall(point));
    gate.closed = point == Point::networkProbe;
    holdNextNetworkConfig = point == Point::networkConfig;
    holdRouteTable = point == Point::routeTable;
    if (point == Point::terminalStatus)
      knobs.connectOutcome = SimulatedEngine::ConnectOutcome::staysConnecting;
    if (point == Point::engineLastError)
      knobs.connectOutcome = SimulatedEngine::ConnectOutcome::endsInError;
  }

  // True once the attempt, started when the engine had `callsBefore` calls and the backend
  // `requestsBefore` requests, waits at the point.
  bool reached(Point point, int callsBefore, int requestsBefore) {
    const QStringList calls = engine().methodsCalled();
    switch (point) {
      case Point::networkProbe:
        return gate.waiting;
      case Point::networkConfig:
        return backendRequests() > requestsBefore && !holdNextNetworkConfig;
      case Point::routeTable:
        return !backend.requests("/routes.txt").isEmpty();
      case Point::terminalStatus: {
        // Past the connect call the attempt polls the engine's status in a loop.
        const int connectAt = int(calls.indexOf("connect", callsBefore));
        return connectAt >= 0 && countAfter(calls, connectAt, "getStatus") >= 3;
      }
      case Point::engineLastError:
        // The status handler asks too, for the same "error".
        return countAfter(calls, callsBefore, heldCall(point)) >= 2;
      default:
        return countAfter(calls, callsBefore, heldCall(point)) >= 1;
    }
  }

  void releaseAll() {
    engine().knobs.hangingMethods.clear();
    engine().releaseHangs();
    gate.open();
    backend.http().releaseHeldChunks();
  }
};

}  // namespace

Q_DECLARE_METATYPE(Point)
Q_DECLARE_METATYPE(Canceller)

class TstConnectCancellation : public QObject {
  Q_OBJECT

 private slots:
  // Cancelled at any of its waits, an attempt sends nothing more to the engine or the backend,
  // and the controller is left as the cancelling operation leaves it.
  void cancelledAttemptSendsNothingMore_data() {
    QTest::addColumn<Canceller>("canceller");
    QTest::addColumn<Point>("point");
    const QList<std::pair<const char*, Canceller>> cancellers = {
        {"disconnect", Canceller::disconnect},
        {"session loss", Canceller::sessionLoss},
        {"service switch", Canceller::serviceSwitch},
        {"window close", Canceller::windowClose},
    };
    const QList<std::pair<const char*, Point>> points = {
        {"rights check", Point::rightsCheck},
        {"network probe", Point::networkProbe},
        {"network configuration", Point::networkConfig},
        {"route table", Point::routeTable},
        {"leak protection", Point::leakProtection},
        {"engine connect", Point::engineConnect},
        {"terminal status", Point::terminalStatus},
        {"engine last error", Point::engineLastError},
        {"network configuration applied", Point::networkConfigApplied},
        {"bypass routes", Point::bypassRoutes},
        {"default route", Point::defaultRoute},
    };
    for (const auto& [cancellerName, canceller] : cancellers) {
      for (const auto& [pointName, point] : points) {
        QTest::addRow("%s at %s", cancellerName, pointName) << canceller << point;
      }
    }
  }
  void cancelledAttemptSendsNothingMore() {
    QFETCH(Canceller, canceller);
    QFETCH(Point, point);
    Rig s;
    AppController& c = s.c();
    const QString carol = s.carolId();
    QVERIFY(!carol.isEmpty());

    // A switch that began before the attempt waits in its disconnect until the attempt is there.
    bool switchEnded = false;
    if (canceller == Canceller::serviceSwitch) {
      s.engine().knobs.hangingMethods.append("disconnect");
      startDetached(runAndMark(c.switchService(carol), &switchEnded), "switch", "test");
      QTRY_VERIFY(s.engine().methodsCalled().contains("disconnect"));
    }

    s.prepare(point);
    const int callsBefore = int(s.engine().methodsCalled().size());
    const int requestsBefore = s.backendRequests();
    bool attemptEnded = false;
    startDetached(runAndMark(c.connect(), &attemptEnded), "attempt", "test");
    QTRY_VERIFY_WITH_TIMEOUT(s.reached(point, callsBefore, requestsBefore), 8000);
    QVERIFY(!attemptEnded);

    switch (canceller) {
      case Canceller::disconnect:
        run(c.disconnect());
        break;
      case Canceller::sessionLoss:
        run(AppControllerTestAccess::of(c)._doHeartbeat());
        // The forced disconnect runs on its own.
        QTRY_VERIFY(countAfter(s.engine().methodsCalled(), callsBefore, "disconnect") == 1 &&
                    !c.busy());
        break;
      case Canceller::serviceSwitch:
        s.engine().knobs.hangingMethods.removeAll("disconnect");
        s.engine().releaseHangs("disconnect");
        QTRY_VERIFY_WITH_TIMEOUT(switchEnded, 8000);
        break;
      case Canceller::windowClose:
        run(c.disconnectNow());
        QVERIFY(!c.busy());
        c.dispose();
        s.rig->controller.reset();
        break;
    }

    // From here on the attempt may only finish its waits.
    const int callsAtCancel = int(s.engine().methodsCalled().size());
    const int requestsAtCancel = s.backendRequests();
    s.releaseAll();
    QTRY_VERIFY_WITH_TIMEOUT(attemptEnded, 8000);
    const QStringList after = s.engine().methodsCalled().mid(callsAtCancel);
    for (const QString& method : after) {
      // The engine service's own status poll goes on.
      QVERIFY2(method == QLatin1String("getStatus"), qPrintable(after.join(' ')));
    }
    QCOMPARE(s.backendRequests(), requestsAtCancel);
    if (canceller == Canceller::windowClose) return;

    QVERIFY(!c.busy());
    switch (canceller) {
      case Canceller::disconnect:
        QTRY_COMPARE(c.status(), VpnStatus::disconnected);
        QCOMPARE(c.lastError(), std::nullopt);
        break;
      case Canceller::sessionLoss:
        QTRY_COMPARE(c.status(), VpnStatus::disconnected);
        QCOMPARE(c.lastError().value_or(QString()), QString("服务端要求断开连接"));
        break;
      case Canceller::serviceSwitch:
        QCOMPARE(c.username(), QString("carol"));
        QVERIFY(c.loggedIn());
        QCOMPARE(c.lastError(), std::nullopt);
        // The old service's attempt is taken down, whatever it had asked of the engine.
        QTRY_COMPARE(c.status(), VpnStatus::disconnected);
        QCOMPARE(s.engine().state(), QString("disconnected"));
        break;
      case Canceller::windowClose:
        break;
    }
    QCOMPARE(s.engine().methodsCalled().mid(callsAtCancel).count("connect"), 0);
  }
};

QTEST_MAIN(TstConnectCancellation)
#include "tst_connect_cancellation.moc"
