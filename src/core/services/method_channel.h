#pragma once

#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include "core/services/channel.h"

// The named method channel to the native VPN engine. Calls fail with ChannelError.
class MethodChannel {
 public:
  static inline const QString kVpnChannelName = QStringLiteral("com.vpnclient/vpn");

  MethodChannel(QString name, std::unique_ptr<ChannelTransport> transport);
  const QString& name() const { return _name; }

  QCoro::Task<QVariant> invokeMethod(QString method, std::optional<ChannelMap> args = std::nullopt);

 private:
  QString _name;
  std::unique_ptr<ChannelTransport> _transport;
};
