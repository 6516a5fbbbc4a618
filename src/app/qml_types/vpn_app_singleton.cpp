#include <QJSEngine>
#include <QQmlEngine>

#include "app/qml_types/app_qml_types.h"

VpnApp* VpnAppSingleton::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/) {
  VpnApp* app = VpnApp::exposedTo(*engine);
  if (!app) {
    qWarning("VpnApp: no root state was exposed to this QML engine");
    return nullptr;
  }
  // The program owns it; the engine only borrows it.
  QJSEngine::setObjectOwnership(app, QJSEngine::CppOwnership);
  return app;
}
