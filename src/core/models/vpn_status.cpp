#include "core/models/vpn_status.h"

#include <array>

VpnStatus parseVpnStatus(const QString& text) {
  if (text == QLatin1String("connected")) return VpnStatus::connected;
  if (text == QLatin1String("connecting")) return VpnStatus::connecting;
  if (text == QLatin1String("disconnected")) return VpnStatus::disconnected;
  if (text == QLatin1String("disconnecting")) return VpnStatus::disconnecting;
  return VpnStatus::error;
}

QString vpnStatusName(VpnStatus status) {
  switch (status) {
    case VpnStatus::disconnected: return QStringLiteral("disconnected");
    case VpnStatus::connecting: return QStringLiteral("connecting");
    case VpnStatus::connected: return QStringLiteral("connected");
    case VpnStatus::disconnecting: return QStringLiteral("disconnecting");
    case VpnStatus::error: return QStringLiteral("error");
  }
  return QStringLiteral("error");
}

QString vpnStatusText(VpnStatus status) {
  return QStringLiteral("VpnStatus.") + vpnStatusName(status);
}

QString vpnStatusLabel(VpnStatus status, AppLocale locale) {
  static const std::array<const char*, 5> en = {"Disconnected", "Connecting", "Connected",
                                                "Disconnecting", "Error"};
  static const std::array<const char*, 5> zh = {"未连接", "连接中", "已连接", "断开中", "异常"};
  const auto index = static_cast<size_t>(status);
  return QString::fromUtf8(locale == AppLocale::en ? en[index] : zh[index]);
}

QString vpnProtocolName(VpnProtocol protocol) {
  switch (protocol) {
    case VpnProtocol::ssl: return QStringLiteral("ssl");
    case VpnProtocol::wireguard: return QStringLiteral("wireguard");
    case VpnProtocol::autoSelect: return QStringLiteral("auto");
  }
  return QStringLiteral("auto");
}

QString vpnProtocolText(VpnProtocol protocol) {
  return QStringLiteral("VpnProtocol.") + vpnProtocolName(protocol);
}

QString vpnProtocolChannelText(VpnProtocol protocol) {
  return protocol == VpnProtocol::ssl ? QStringLiteral("ssl") : QStringLiteral("wireguard");
}
