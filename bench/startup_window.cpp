// Start-up and idle cost of the window. Modes:
//   bench_startup_window ours   — the program's own start-up (set VARROWMEDE_CONFIG_DIR to an empty
//                                 directory); prints "first-frame <ms> <peak KiB>" at its first
//                                 frame and "first-screen <ms> <peak KiB>" once the first screen
//                                 after the loading screen is drawn, then exits
//   bench_startup_window idle S — our window signed in with a connected tunnel, idle for S seconds;
//                                 prints the share of one core it used
// The reference is bench_empty_window. Run under Xvfb: see startup_vs_empty.sh.
#include <sys/resource.h>

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "app/application.h"
#include "app/vpn_app.h"
#include "controller_rig.h"
#include "engine/simulated_engine.h"
#include "startup_probe.h"
#include "test_util.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The program's own start with probes: the first frame (the loading screen) and the first
// screen after it.
int startupRun(int argc, char* argv[]) {
  ApplicationOptions options;
  options.instanceName =
      QStringLiteral("varrowmede-bench-%1").arg(QCoreApplication::applicationPid());
  options.onWindow = [](VpnApp& root, QQuickWindow& window) {
    startup_probe::reportNextFrame(&window, "first-frame", false);
    QObject::connect(&root, &VpnApp::stateChanged, &window, [&root, &window] {
      static bool seen = false;
      if (seen || root.screen() == QLatin1String("loading")) return;
      seen = true;
      startup_probe::reportNextFrame(&window, "first-screen", true, 1);
      window.update();
    });
  };
  return runApplication(argc, argv, options);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1 && qstrcmp(argv[1], "ours") == 0) return startupRun(argc, argv);
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));

  QTemporaryDir profile;
  AppConfig config = AppConfig::current();
  config.configDir = profile.path();
  auto backend = std::make_unique<FakeBackend>();
  config.backendUrl = backend->url();
  config.probeHost = QStringLiteral("localhost");
  config.engine = QStringLiteral("simulated");
  AppConfig::override(config);
  VpnApp root([config] {
    AppDependencies::Options options;
    options.config = config;
    options.secureStore = std::make_unique<MemorySecureStore>();
    return options;
  });
  QQmlApplicationEngine engine;  // after the root state, so bindings never see it gone
  engine.rootContext()->setContextProperty(QStringLiteral("vpnApp"), &root);
  engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  root.setWindow(window);
  root.start();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  while (!root.controller()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  run(root.controller()->login(backend->url(), QStringLiteral("alice"),
                               QStringLiteral("alice-pw")));
  qobject_cast<SimulatedEngine*>(root.dependencies()->engine.get())
      ->forceState(QStringLiteral("connected"));
  QTest::qWait(2000);  // let the window settle on the connected state
  int frames = 0;
  QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&frames] { ++frames; });
  const double before = cpuSeconds();
  // A plain event loop: QTest::qWait would wake the process every 10 ms by itself.
  QEventLoop idle;
  QTimer::singleShot(seconds * 1000, &idle, &QEventLoop::quit);
  idle.exec();
  const double used = cpuSeconds() - before;
  std::printf("idle connected: %.3f s of CPU in %d s = %.2f %% of one core, %d frames drawn\n",
              used, seconds, 100.0 * used / seconds, frames);
  return 0;
}
