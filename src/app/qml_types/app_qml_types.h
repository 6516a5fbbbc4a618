#pragma once

#include <QObject>

#include "app/add_service_page_state.h"
#include "core/models/vpn_status.h"

// QML reaches enumeration values only through names that begin with a capital letter. These
// mirror the core's values one to one, so the screens write VpnStatus.Connected instead of a
// number, while the core keeps its own names and stays free of QML.
namespace qml_vpn_status {
Q_NAMESPACE

enum Value {
  Disconnected = int(vpn::VpnStatus::disconnected),
  Connecting = int(vpn::VpnStatus::connecting),
  Connected = int(vpn::VpnStatus::connected),
  Disconnecting = int(vpn::VpnStatus::disconnecting),
  Error = int(vpn::VpnStatus::error),
};
Q_ENUM_NS(Value)

}  // namespace qml_vpn_status

namespace qml_wizard_step {
Q_NAMESPACE

enum Value {
  InputForm = int(AddServicePageState::Step::inputForm),
  Verifying = int(AddServicePageState::Step::verifying),
  Failed = int(AddServicePageState::Step::error),
  Done = int(AddServicePageState::Step::done),
};
Q_ENUM_NS(Value)

}  // namespace qml_wizard_step
