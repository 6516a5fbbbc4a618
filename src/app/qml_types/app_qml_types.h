#pragma once

#include <QtQml/qqml.h>
#include <QObject>

#include "app/add_service_page_state.h"
#include "app/vpn_app.h"
#include "core/i18n/locale_controller.h"
#include "core/models/vpn_status.h"
#include "core/state/app_controller.h"

// The core's classes and enumerations as the screens (module Varrowmede) see them. The core stays
// free of QML: its classes are named for QML here, beside them.

// The root state, one per window: the singleton VpnApp is the object the program exposed to the
// engine (VpnApp::exposeTo); QML never makes one.
struct VpnAppSingleton {
  Q_GADGET
  QML_FOREIGN(VpnApp)
  QML_SINGLETON
  QML_NAMED_ELEMENT(VpnApp)

 public:
  static VpnApp* create(QQmlEngine* engine, QJSEngine* scriptEngine);
};

// The application state; the root state makes it, the screens read it as VpnApp.controller.
struct AppControllerForeign {
  Q_GADGET
  QML_FOREIGN(AppController)
  QML_NAMED_ELEMENT(AppController)
  QML_UNCREATABLE("the root state makes the controller")
};

// The core's records as typed values, so that the type tools check the screens' bindings to them.
// QML names value types with a small letter.
struct LiInfoForeign {
  Q_GADGET
  QML_FOREIGN(LiInfo)
  QML_VALUE_TYPE(liInfo)
};

struct LiNodeForeign {
  Q_GADGET
  QML_FOREIGN(LiNode)
  QML_VALUE_TYPE(liNode)
};

struct NetworkConfigForeign {
  Q_GADGET
  QML_FOREIGN(NetworkConfig)
  QML_VALUE_TYPE(networkConfig)
};

struct VersionInfoForeign {
  Q_GADGET
  QML_FOREIGN(VersionInfo)
  QML_VALUE_TYPE(versionInfo)
};

struct PushMessageForeign {
  Q_GADGET
  QML_FOREIGN(PushMessage)
  QML_VALUE_TYPE(pushMessage)
};

struct ServiceEntryForeign {
  Q_GADGET
  QML_FOREIGN(ServiceEntry)
  QML_VALUE_TYPE(serviceEntry)
};

struct SplitRouteForeign {
  Q_GADGET
  QML_FOREIGN(SplitRoute)
  QML_VALUE_TYPE(splitRoute)
};

struct AboutValuesForeign {
  Q_GADGET
  QML_FOREIGN(AboutValues)
  QML_VALUE_TYPE(aboutValues)
};

// The window's language.
struct LocaleControllerForeign {
  Q_GADGET
  QML_FOREIGN(LocaleController)
  QML_NAMED_ELEMENT(LocaleController)
  QML_UNCREATABLE("the root state owns the language")
};

// The core's own enumerations (the types of the controller's `status` and `selectedProtocol`), so
// that the type tools know them. Their values begin with a small letter, out of QML's reach: the
// screens use the mirrors below.
namespace vpn_foreign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(vpn)
QML_NAMED_ELEMENT(CoreVpn)
}  // namespace vpn_foreign

// QML reaches enumeration values only through names that begin with a capital letter. These
// mirror the core's values one to one, so the screens write VpnStatus.Connected instead of a
// number, while the core keeps its own names.
namespace qml_vpn_status {
Q_NAMESPACE
QML_NAMED_ELEMENT(VpnStatus)

enum Value {
  Disconnected = int(vpn::VpnStatus::disconnected),
  Connecting = int(vpn::VpnStatus::connecting),
  Connected = int(vpn::VpnStatus::connected),
  Disconnecting = int(vpn::VpnStatus::disconnecting),
  Error = int(vpn::VpnStatus::error),
};
Q_ENUM_NS(Value)

}  // namespace qml_vpn_status

// What holds the controller (its `activity`): Activity.Idle, Activity.SigningIn,
// Activity.Connecting.
namespace qml_activity {
Q_NAMESPACE
QML_NAMED_ELEMENT(Activity)

enum Value {
  Idle = int(AppController::Activity::idle),
  SigningIn = int(AppController::Activity::signingIn),
  Connecting = int(AppController::Activity::connecting),
};
Q_ENUM_NS(Value)

}  // namespace qml_activity

namespace qml_wizard_step {
Q_NAMESPACE
QML_NAMED_ELEMENT(WizardStep)

enum Value {
  InputForm = int(AddServicePageState::Step::inputForm),
  Verifying = int(AddServicePageState::Step::verifying),
  Failed = int(AddServicePageState::Step::error),
  Done = int(AddServicePageState::Step::done),
};
Q_ENUM_NS(Value)

}  // namespace qml_wizard_step
