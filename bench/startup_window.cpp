// Start-up and idle cost of the window. Modes:
//   startup_window ours   — our window on an empty profile; exits after its first frame
//   startup_window empty  — an empty Qt Quick Controls Material window; exits after its first frame
//   startup_window idle S — our window signed in with a connected tunnel, idle for S seconds;
//                           prints the share of one core it used
// Run under Xvfb; time whole processes from outside (e.g. /usr/bin/time -v) for start-up figures.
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

#include "app/vpn_app.h"
#include "controller_rig.h"
#include "engine/simulated_engine.h"
#include "test_util.h"

namespace {

const char* kEmptyWindow = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    width: 440; height: 780; visible: true
    Material.theme: Material.Dark
    Material.accent: "#42A5F5"
}
)";

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void exitAfterFirstFrame(QQuickWindow* window) {
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [] { QTimer::singleShot(0, [] { QCoreApplication::exit(0); }); }, Qt::SingleShotConnection);
}

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("ours");
  QQmlApplicationEngine engine;

  if (mode == QLatin1String("empty")) {
    engine.loadData(kEmptyWindow);
    exitAfterFirstFrame(qobject_cast<QQuickWindow*>(engine.rootObjects().value(0)));
    return app.exec();
  }

  QTemporaryDir profile;
  AppConfig config = AppConfig::current();
  config.configDir = profile.path();
  std::unique_ptr<FakeBackend> backend;
  if (mode == QLatin1String("idle")) {
    backend = std::make_unique<FakeBackend>();
    config.backendUrl = backend->url();
    config.probeHost = QStringLiteral("localhost");
  }
  AppConfig::override(config);
  VpnApp root([config] {
    AppDependencies::Options options;
    options.config = config;
    options.secureStore = std::make_unique<MemorySecureStore>();
    return options;
  });
  engine.rootContext()->setContextProperty(QStringLiteral("vpnApp"), &root);
  engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  root.setWindow(window);
  if (mode == QLatin1String("ours")) {
    // As the program does: the service objects are built once the loading screen is up.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &root, [&root] { root.start(); },
        Qt::SingleShotConnection);
    exitAfterFirstFrame(window);
    return app.exec();
  }

  root.start();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  while (!root.controller()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  run(root.controller()->login(backend->url(), QStringLiteral("alice"),
                               QStringLiteral("alice-pw")));
  root.dependencies()->engine->forceState(QStringLiteral("connected"));
  QTest::qWait(2000);  // let the window settle on the connected state
  const double before = cpuSeconds();
  QTest::qWait(seconds * 1000);
  const double used = cpuSeconds() - before;
  std::printf("idle connected: %.3f s of CPU in %d s = %.2f %% of one core\n", used, seconds,
              100.0 * used / seconds);
  return 0;
}
