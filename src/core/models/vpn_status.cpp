/*
 * Maps connection states and protocols to fixed text and back. The plain names are the base: the
 * prefixed forms are built on them and parsing accepts the same status words, so a changed name
 * must change in both directions. Only the status label depends on the language.
 */
#include "core/models/vpn_status.h"

#include <array>

#include "core/i18n/app_strings.h"

VpnStatus parseVpnStatus(const QString& text) {
  if (text == QLatin1String("connected")) return VpnStatus::connected;
  if (text == QLatin1String("connecting")) return VpnStatus::connecting;
  if (text == QLatin1String("disconnected")) return VpnStatus::disconnected;
  if (text == QLatin1String("disconnecting")) return VpnStatus::disconnecting;
  // The match is exact and case-sensitive, so "Connected", an empty text or an unknown word counts
  // as an error.
  return VpnStatus::error;
}

QString vpnStatusName(VpnStatus status) {
  switch (status) {
    case VpnStatus::disconnected:
      return QStringLiteral("disconnected");
    case VpnStatus::connecting:
      return QStringLiteral("connecting");
    case VpnStatus::connected:
      return QStringLiteral("connected");
    case VpnStatus::disconnecting:
      return QStringLiteral("disconnecting");
    case VpnStatus::error:
      return QStringLiteral("error");
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new status is not handled.
  return QStringLiteral("error");
}

QString vpnStatusText(VpnStatus status) {
  return QStringLiteral("VpnStatus.") + vpnStatusName(status);
}

QString vpnStatusLabel(VpnStatus status, AppLocale locale) {
  // Indexed by the numeric value of the status, so the order must follow the enum and a new status
  // needs a key here.
  static const std::array<const char*, 5> keys = {"status_disconnected", "status_connecting",
                                                  "status_connected", "status_disconnecting",
                                                  "status_error"};
  return AppStrings::forLocale(locale)[QLatin1String(keys[static_cast<size_t>(status)])];
}

QString vpnProtocolName(VpnProtocol protocol) {
  switch (protocol) {
    case VpnProtocol::ssl:
      return QStringLiteral("ssl");
    case VpnProtocol::wireguard:
      return QStringLiteral("wireguard");
    case VpnProtocol::autoSelect:
      return QStringLiteral("auto");
  }
  return QStringLiteral("auto");
}

QString vpnProtocolText(VpnProtocol protocol) {
  return QStringLiteral("VpnProtocol.") + vpnProtocolName(protocol);
}

// Has no "auto": autoSelect gives "wireguard" here, whereas vpnProtocolName gives "auto" for it.
QString vpnProtocolChannelText(VpnProtocol protocol) {
  return protocol == VpnProtocol::ssl ? QStringLiteral("ssl") : QStringLiteral("wireguard");
}
