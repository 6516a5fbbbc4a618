// Makes the screens' enumerations known to QML as "Varrowmede" when the application object is
// created. Built as an object file of its own so that every program that links the application
// library registers them, even when nothing names a symbol of this file.
#include "app/qml_types/app_qml_types.h"

#include <QCoreApplication>
#include <QQmlEngine>

namespace {

void registerAppTypes() {
  constexpr const char* kUri = "Varrowmede";
  const QString reason = QStringLiteral("an enumeration");
  qmlRegisterUncreatableMetaObject(qml_vpn_status::staticMetaObject, kUri, 1, 0, "VpnStatus",
                                   reason);
  qmlRegisterUncreatableMetaObject(qml_wizard_step::staticMetaObject, kUri, 1, 0, "WizardStep",
                                   reason);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(registerAppTypes)
