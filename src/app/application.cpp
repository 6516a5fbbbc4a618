#include "app/application.h"

#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTranslator>
#include <cstdio>

#include "app/single_instance.h"
#include "app/vpn_app.h"
#include "core/config/app_config.h"
#include "core/log/diagnostic_log.h"
#include "core/storage/private_files.h"
#include "webview/web_engine_setup.h"

namespace {

// Each facility is set up by itself; a failure is printed and start-up goes on.
void registerPlatformFacilities() {
  const AppConfig& config = AppConfig::current();
  if (!prepareConfigFolder(config)) {
    std::printf("application paths: cannot create %s; the application may not work as expected\n",
                qPrintable(config.configDir));
    std::fflush(stdout);
  }
}

// The toolkit's own texts (dialog buttons) in the window's language.
void installToolkitTranslations(QGuiApplication& app, QTranslator& translator) {
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  if (translator.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    app.installTranslator(&translator);
  }
}

// The link the program was started with, if any.
QString startLink(const QStringList& arguments) {
  for (const QString& argument : arguments.mid(1)) {
    if (argument.startsWith(QLatin1String("tessavpn:"), Qt::CaseInsensitive)) return argument;
  }
  return QString();
}

}  // namespace

int runApplication(int argc, char* argv[], const ApplicationOptions& options) {
  // The service's pages are shown through Qt WebEngine, which must be set up before the
  // application object exists.
  prepareWebEngine();
  QGuiApplication app(argc, argv);
  QGuiApplication::setOrganizationName(QStringLiteral("Varrowmede"));
  QGuiApplication::setApplicationName(QStringLiteral("Varrowmede"));
  QGuiApplication::setApplicationVersion(build_info::version());

  const QString link = startLink(QGuiApplication::arguments());
  SingleInstance instance(options.instanceName.isEmpty() ? SingleInstance::defaultName()
                                                         : options.instanceName);
  if (!instance.claim()) {
    // Another window runs: hand it the link (or just bring it forward) and end.
    instance.sendToPrimary(link);
    return 0;
  }

  registerPlatformFacilities();
  QTranslator translator;
  installToolkitTranslations(app, translator);
  QQuickStyle::setStyle(QStringLiteral("Material"));

  VpnApp root;
  root.setInitialLink(link);
  QObject::connect(&root, &VpnApp::exitRequested, &app,
                   [](int code) { QCoreApplication::exit(code); });

  QQmlApplicationEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("vpnApp"), &root);
  engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
  auto* window = engine.rootObjects().isEmpty()
                     ? nullptr
                     : qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  if (!window) return 1;
  root.setWindow(window);
  QObject::connect(&instance, &SingleInstance::messageReceived, &root,
                   [&root, window](const QString& message) {
                     window->showNormal();
                     window->raise();
                     window->requestActivate();
                     if (!message.isEmpty()) root.handleLink(message);
                   });
  // The loading screen comes first; the service objects are built once it is on screen.
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &root, [&root] { root.start(); },
      Qt::SingleShotConnection);
  if (options.onWindow) options.onWindow(root, *window);
  return app.exec();
}
