#include "app/application.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <optional>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/single_instance.h"
#include "app/vpn_app.h"
#include "core/config/app_config.h"
#include "core/log/diagnostic_log.h"
#include "core/state/app_controller.h"
#include "core/storage/private_files.h"
#include "webview/web_engine_setup.h"

namespace {

const QString kSource = QStringLiteral("Application");

// Each facility is set up by itself; a failure is printed and start-up goes on.
void registerPlatformFacilities() {
  const AppConfig& config = AppConfig::current();
  if (!prepareConfigFolder(config)) {
    std::printf("application paths: cannot create %s; the application may not work as expected\n",
                qPrintable(config.configDir));
    std::fflush(stdout);
  }
}

// The toolkit's own texts (dialog buttons) and its number and date forms in the window's
// language.
void installToolkitTranslations(QApplication& app, QTranslator& translator, const QString& code) {
  QCoreApplication::removeTranslator(&translator);
  QLocale::setDefault(code == QLatin1String("en") ? QLocale(QLocale::English, QLocale::UnitedStates)
                                                  : QLocale(QLocale::Chinese, QLocale::China));
  if (code == QLatin1String("en")) return;  // the toolkit's own language
  if (translator.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    app.installTranslator(&translator);
  }
}

// The link the program was started with, if any. Read from argv itself: a later start hands it
// over before any application object exists.
QString startLink(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    QString argument = QString::fromLocal8Bit(argv[i]);
    if (argument.startsWith(QLatin1String("tessavpn:"), Qt::CaseInsensitive)) return argument;
  }
  return QString();
}

// What `--help` and `--version` print. Both are answered before anything of the toolkit starts, so
// that they work without a display (a package's man page is made from them).
constexpr const char* kUsage =
    "Usage: varrowmede [tessavpn://LINK]\n"
    "\n"
    "The Varrowmede VPN client's window: it signs in to a Varrowmede service, keeps the saved\n"
    "services and connects their tunnels through the VPN engine service (varrowmede-engined).\n"
    "A second start raises the running window and hands it the link, if any.\n"
    "\n"
    "Options:\n"
    "  -h, --help     this help\n"
    "  -v, --version  the client's version\n"
    "\n"
    "Environment: VARROWMEDE_BACKEND_URL, VARROWMEDE_ENGINE (auto, system, simulated or\n"
    "socket:NAME), VARROWMEDE_CONFIG_DIR, VARROWMEDE_EXTRA_CA; varrowmede-cli(1) works without a\n"
    "window.\n";

// 0 when the arguments asked for help or the version (printed), else nothing. Other options
// are the toolkit's (-platform, -style) and pass on.
std::optional<int> answerInformationOptions(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    const QByteArray argument(argv[i]);
    if (argument == "-h" || argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "-v" || argument == "--version") {
      std::printf("varrowmede %s\n", qPrintable(build_info::version()));
      return 0;
    }
  }
  return std::nullopt;
}

// The family Chinese text falls back to, or "none": boxes instead of text are the first thing a
// machine without a CJK font shows.
QString chineseFontFamily() {
  const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
  return families.isEmpty() ? QStringLiteral("none") : families.constFirst();
}

// A connect frees a few MiB (sign-in replies, the route table, the home screen's first build)
// that glibc keeps inside its heap for reuse; a moment after the tunnel is up they are given back
// instead of being held for the hours the window may stay open.
void trimHeapOnceConnected(VpnApp& root) {
#ifdef __GLIBC__
  auto* watcher = new QObject(&root);
  QObject::connect(&root, &VpnApp::controllerChanged, watcher, [&root, watcher] {
    AppController* controller = root.controller();
    if (!controller) return;
    QObject::disconnect(controller, &AppController::statusChanged, watcher, nullptr);
    QObject::connect(controller, &AppController::statusChanged, watcher, [controller, watcher] {
      if (controller->status() != VpnStatus::connected) return;
      QTimer::singleShot(std::chrono::seconds(2), watcher, [] { malloc_trim(0); });
    });
  });
#else
  Q_UNUSED(root);
#endif
}

}  // namespace

QQuickWindow* loadWindow(QQmlApplicationEngine& engine, VpnApp& root) {
  root.exposeTo(engine);
  engine.load(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Varrowmede/Main.qml")));
  const QList<QObject*> roots = engine.rootObjects();
  return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.constLast());
}

int runApplication(int argc, char* argv[], const ApplicationOptions& options) {
  if (const std::optional<int> answered = answerInformationOptions(argc, argv)) return *answered;
  // A link on the command line (password included) is in the process list for as long as this
  // process lives: a later start hands it over and ends before it builds anything else.
  const QString link = startLink(argc, argv);
  const QString instanceDir = options.instanceDir.isEmpty()
                                  ? qEnvironmentVariable("VARROWMEDE_INSTANCE_DIR")
                                  : options.instanceDir;
  SingleInstance instance(
      options.instanceName.isEmpty() ? SingleInstance::defaultName() : options.instanceName,
      instanceDir);
  if (!instance.claim()) {
    // Another window runs: hand it the link (or just bring it forward) and end.
    switch (instance.sendToPrimary(link)) {
      case SingleInstance::Handover::delivered:
        return 0;
      case SingleInstance::Handover::noListener:
        std::fprintf(stderr, "another window runs but does not answer; nothing was handed over\n");
        return 1;
      case SingleInstance::Handover::refused:
        std::fprintf(stderr, "the window socket belongs to another user; nothing was sent\n");
        return 1;
    }
    return 1;
  }

  // The service's pages are shown through Qt WebEngine, which must be set up before the
  // application object exists.
  prepareWebEngine();
  // The widgets' application object: the tray icon and its menu are widgets.
  QApplication app(argc, argv);
  // The window's close button only asks, and a window hidden in the tray is not closed: the root
  // state alone ends the process.
  QApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setOrganizationName(QStringLiteral("Varrowmede"));
  QGuiApplication::setApplicationName(QStringLiteral("Varrowmede"));
  QGuiApplication::setApplicationVersion(build_info::version());

  registerPlatformFacilities();
  if (!instance.listen()) {
    logDiagnostic(
        QStringLiteral("single instance: not listening; later starts open their own window"),
        kSource);
  }
  QTranslator translator;
  QQuickStyle::setStyle(QStringLiteral("Material"));

  VpnApp root;
  installToolkitTranslations(app, translator, root.language());
  QObject::connect(&root, &VpnApp::languageChanged, &app, [&app, &translator, &root] {
    installToolkitTranslations(app, translator, root.language());
  });
  root.setInitialLink(link);
  trimHeapOnceConnected(root);
  QObject::connect(&root, &VpnApp::exitRequested, &app,
                   [](int code) { QCoreApplication::exit(code); });

  QQmlApplicationEngine engine;
  QQuickWindow* window = loadWindow(engine, root);
  if (!window) return 1;
  root.setWindow(window);
  QObject::connect(
      &instance, &SingleInstance::messageReceived, &root, [&root](const QString& message) {
        root.showWindow();
        // What was handed over stays out of the log: a link carries a password.
        logDiagnostic(message.isEmpty() ? QStringLiteral("a later start raised the window")
                                        : QStringLiteral("a later start handed over a link"),
                      kSource);
        if (!message.isEmpty()) root.handleLink(message);
      });
  // The loading screen comes first; the service objects are built once it is on screen.
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &root,
      [&root, window] {
        logDiagnostic(QStringLiteral("first frame drawn: %1x%2, Chinese text in %3")
                          .arg(window->width())
                          .arg(window->height())
                          .arg(chineseFontFamily()),
                      kSource);
        root.start();
      },
      Qt::SingleShotConnection);
  if (options.onWindow) options.onWindow(root, *window);
  return app.exec();
}
