/*
 * Starts the client: prepares the configuration folder and log file, builds the root state, loads
 * the QML window over it and runs the event loop. The order matters, since the window needs the
 * root state and the start call comes after the window is attached.
 */
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <cstdio>

#include "app/vpn_app.h"
#include "core/config/app_config.h"
#include "core/log/diagnostic_log.h"

namespace {

// Each facility is set up by itself; a failure is printed and start-up goes on.
void registerPlatformFacilities() {
  const AppConfig& config = AppConfig::current();
  if (!QDir().mkpath(config.configDir)) {
    std::printf("application paths: cannot create %s; the application may not work as expected\n",
                qPrintable(config.configDir));
    // The log file lives in this folder, so it is not set when the folder is missing.
    return;
  }
  diagnostic_log::setLogFile(config.configDir + QLatin1Char('/') + diagnostic_log::kFileName);
}

}  // namespace

int main(int argc, char* argv[]) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setOrganizationName(QStringLiteral("Varrowmede"));
  QGuiApplication::setApplicationName(QStringLiteral("Varrowmede"));
  QGuiApplication::setApplicationVersion(build_info::version());
  registerPlatformFacilities();
  QQuickStyle::setStyle(QStringLiteral("Material"));

  // Declared before the engine, so it is destroyed after it and outlives the QML objects bound to
  // it.
  VpnApp root;
  QObject::connect(&root, &VpnApp::exitRequested, &app,
                   [](int code) { QCoreApplication::exit(code); });

  QQmlApplicationEngine engine;
  // Set before loading, so bindings find the name when first evaluated.
  engine.rootContext()->setContextProperty(QStringLiteral("vpnApp"), &root);
  engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  root.setWindow(qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst()));
  root.start();
  return app.exec();
}
