// Start-up and idle cost of the window. Modes:
//   bench_startup_window ours   — the program's own start-up (set VARROWMEDE_CONFIG_DIR to an empty
//                                 directory; start it with bench_launch); prints
//                                 "first-frame <ms> <resident KiB> <peak KiB>" at its first frame,
//                                 "first-screen ..." once the first screen after the loading
//                                 screen is drawn and "settled ..." a second later, then exits
//   bench_startup_window idle ADDRESS USER — the program signed in (password on standard input)
//                                 and connected; prints "ready", then idles until ended
// The references are bench_empty_window and bench_bare_idle. Run under Xvfb: see
// startup_vs_empty.sh and idle_vs_bare.sh.
#include <QCoro/QCoroTask>
#include <QQuickWindow>
#include <cstdio>

#include "app/application.h"
#include "app/vpn_app.h"
#include "core/common/async.h"
#include "core/state/app_controller.h"
#include "startup_probe.h"

namespace {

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
      startup_probe::reportNextSyncedFrame(&window, "first-screen", true);
      window.update();
    });
  };
  return runApplication(argc, argv, options);
}

void sayReady() {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Signs in and connects as a user would, then says "ready" once the shown status is connected
// (it follows the engine's status poll); a failure ends the program.
QCoro::Task<void> signInAndConnect(AppController& controller, QString address, QString user,
                                   QString password) {
  const bool signedIn = co_await controller.login(address, user, password);
  if (signedIn) co_await controller.connect();
  if (!signedIn || controller.lastError()) {
    std::fprintf(stderr, "idle: could not sign in and connect: %s\n",
                 qPrintable(controller.lastError().value_or(QString())));
    QCoreApplication::exit(1);
    co_return;
  }
  if (controller.status() == VpnStatus::connected) {
    sayReady();
    co_return;
  }
  QObject::connect(&controller, &AppController::statusChanged, &controller, [&controller] {
    static bool said = false;
    if (said || controller.status() != VpnStatus::connected) return;
    said = true;
    sayReady();
  });
}

// The program itself, signed in to ADDRESS as USER (password on standard input) and connected;
// prints "ready" once connected, then idles until it is ended. The idle benchmark measures it
// from outside.
int idleRun(int argc, char* argv[]) {
  const QString address = QString::fromLocal8Bit(argv[2]);
  const QString user = QString::fromLocal8Bit(argv[3]);
  char line[256] = {};
  if (!std::fgets(line, sizeof line, stdin)) return 2;
  const QString password = QString::fromLocal8Bit(line).trimmed();
  ApplicationOptions options;
  options.instanceName =
      QStringLiteral("varrowmede-bench-%1").arg(QCoreApplication::applicationPid());
  options.onWindow = [address, user, password](VpnApp& root, QQuickWindow&) {
    QObject::connect(&root, &VpnApp::stateChanged, &root, [&root, address, user, password] {
      static bool started = false;
      if (started || !root.controller() || root.screen() == QLatin1String("loading")) return;
      started = true;
      startDetached(signInAndConnect(*root.controller(), address, user, password),
                    QStringLiteral("idle bench"), QStringLiteral("bench"));
    });
  };
  return runApplication(argc, argv, options);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1 && qstrcmp(argv[1], "ours") == 0) return startupRun(argc, argv);
  if (argc > 3 && qstrcmp(argv[1], "idle") == 0) return idleRun(argc, argv);
  std::fprintf(stderr, "usage: bench_startup_window ours | idle ADDRESS USER\n");
  return 2;
}
