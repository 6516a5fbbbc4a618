// Renders the window's screens in a real window (run under Xvfb) and saves them as PNG files.
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickStyle>

#include "support/app_controller_test_access.h"
#include "window_rig.h"

namespace {

// The pictures come in three groups in main, each over its own Shots rig, so no stores, backend or
// window carry over from one group to the next. Within a group the code brings the app to a state,
// waits for it with waitUntil and calls save, which writes into the folder main has put here
// first. States that would pass too quickly or need a real tunnel are held by a slow probe, the
// simulated engine or direct writes into the controller.
QString outputDir;

// Runs the event loop in 20 ms slices until the predicate holds. After ms it returns without a
// sign, so the next picture shows whatever state was reached.
template <typename Predicate>
void waitUntil(Predicate ready, int ms = 8000) {
  QElapsedTimer timer;
  timer.start();
  while (!ready() && timer.elapsed() < ms) QTest::qWait(20);
}

struct Shots : WindowRig {
  explicit Shots(QHash<QString, QVariant> preferences, Start start = Start::now)
      : WindowRig(std::move(preferences), start) {
    // Under Start::now the base has already started the app, but the backend data below is in
    // place before main signs in.
    window->resize(440, 780);
    backend.liInfo.insert("service_name", "星河办公网");
    backend.liInfo.insert("custom_service_url", "https://portal.example.com/help");
    QJsonObject ssl = backend.node;
    ssl.insert("id", 2);
    ssl.insert("name", "上海 · SSL");
    ssl.insert("protocol", "ssl");
    QJsonObject wg = backend.node;
    wg.insert("name", "东京 · WireGuard");
    wg.insert("url", "127.0.0.1");
    backend.liInfo.insert("nodes", QJsonArray{wg, ssl});
  }
  void save(const QString& name) {
    QTest::qWait(400);  // animations end
    window->grabWindow().save(outputDir + "/" + name + ".png");
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication application(argc, argv);
  QQuickStyle::setStyle("Material");
  outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
  QDir().mkpath(outputDir);

  {
    // Start::later holds the app back for the loading picture; with empty preferences it then
    // opens on the tutorial.
    Shots s({}, Shots::Start::later);
    s.save("loading");
    s.app->start();
    waitUntil([&] { return s.app->screen() == QString("tutorial"); });
    s.save("tutorial");
  }
  {
    Shots s(Shots::returning());
    waitUntil([&] { return s.app->screen() == QString("wizard"); });
    AddServicePageState* wizard = s.app->wizard();
    wizard->setAddress("vpn.example.com");
    wizard->setUsername("alice");
    wizard->setPassword("secret");
    s.save("wizard-form");
    // The probe takes 2 s, so the 400 ms wait in save falls inside the verifying step.
    s.app->controller()->networkProbe =
        [](std::chrono::milliseconds) -> QCoro::Task<QList<QHostAddress>> {
      co_await QCoro::sleepFor(std::chrono::seconds(2));
      co_return {};
    };
    wizard->submit();
    s.save("wizard-verifying");
    waitUntil([&] { return wizard->step() == AddServicePageState::Step::error; });
    s.save("wizard-error");
  }
  {
    Shots s(Shots::returning());
    waitUntil([&] { return s.app->controller() != nullptr; });
    AppController& c = *s.app->controller();
    run(c.login(s.backend.url(), "alice", "alice-pw"));
    waitUntil([&] { return s.app->screen() == QString("home"); });
    c.selectNode(QVariant::fromValue(c.availableNodes().first()));
    s.save("connect-disconnected");
    SimulatedEngine& engine = s.simulated();
    engine.forceState("connecting");
    waitUntil([&] { return c.status() == VpnStatus::connecting; });
    // forceState makes no connection attempt, so the activity and progress of one are set by hand.
    AppControllerTestAccess::of(c)._setActivity(AppController::Activity::connecting);
    AppControllerTestAccess::of(c)._setRouteDownloadProgress(0.42);
    c.notifyListeners();
    s.save("connect-connecting");
    // Cleared here, or the connecting activity would carry over into the later pictures.
    AppControllerTestAccess::of(c)._setActivity(AppController::Activity::idle);
    engine.forceState("connected");
    waitUntil([&] { return c.status() == VpnStatus::connected; });
    s.save("connect-connected");
    engine.forceState("error", "handshake timed out");
    waitUntil([&] { return c.status() == VpnStatus::error; });
    AppControllerTestAccess::of(c)._setLastError(QString("连接失败: handshake timed out"));
    c.notifyListeners();
    s.save("connect-error");

    // A full tunnel lost while the engine keeps everything outside it blocked, in both languages.
    AppControllerTestAccess::of(c)._setLastError(std::nullopt);
    engine.forceState("connected");
    waitUntil([&] { return c.status() == VpnStatus::connected; });
    engine.forceState("error", "TUNNEL_LOST_BLOCKED: the WireGuard server stopped answering");
    // Waits on the block itself, since the error status alone would also fit the handshake failure
    // above.
    waitUntil([&] { return c.trafficBlocked(); });
    s.save("connect-blocked");
    s.app->chooseLanguage("en");
    s.save("connect-blocked-en");
    s.app->chooseLanguage("zh");
  }
  return 0;
}
