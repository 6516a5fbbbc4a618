#pragma once

#include <QObject>
#include <QString>

#include "core/i18n/app_locale.h"

namespace vpn {
Q_NAMESPACE

// The tunnel state, in declaration order.
enum class VpnStatus { disconnected, connecting, connected, disconnecting, error };
Q_ENUM_NS(VpnStatus)

// The tunnel protocol, in declaration order; auto is resolved before every connect.
enum class VpnProtocol { ssl, wireguard, autoSelect };
Q_ENUM_NS(VpnProtocol)

// What holds the controller: at most one sign-in or connect attempt runs at a time.
enum class Activity { idle, signingIn, connecting };
Q_ENUM_NS(Activity)

}  // namespace vpn

using vpn::VpnProtocol;
using vpn::VpnStatus;

// The engine's status text: the four known texts exactly (case-sensitive), anything else error.
VpnStatus parseVpnStatus(const QString& text);
// "disconnected", "connecting", … — the value's name.
QString vpnStatusName(VpnStatus status);
// "VpnStatus." followed by the name, as log lines write it.
QString vpnStatusText(VpnStatus status);
// The label shown for the status in the given language.
QString vpnStatusLabel(VpnStatus status, AppLocale locale);

// "ssl", "wireguard", "auto".
QString vpnProtocolName(VpnProtocol protocol);
// "VpnProtocol." followed by the name.
QString vpnProtocolText(VpnProtocol protocol);
// What travels on the channel: "ssl" for ssl, "wireguard" otherwise.
QString vpnProtocolChannelText(VpnProtocol protocol);
