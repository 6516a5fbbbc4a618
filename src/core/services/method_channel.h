#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "core/services/channel.h"

// The named method channel to the native VPN engine. Calls fail with ChannelError; what the
// engine pushes unasked comes as eventReceived, from the event loop.
class MethodChannel : public QObject {
  Q_OBJECT

 public:
  static inline const QString kVpnChannelName = QStringLiteral("com.vpnclient/vpn");

  MethodChannel(QString name, std::unique_ptr<ChannelTransport> transport,
                QObject* parent = nullptr);
  ~MethodChannel() override;
  const QString& name() const { return _name; }
  bool reachesAnotherProcess() const { return _transport->reachesAnotherProcess(); }
  bool answersInsideItsRead() const { return _transport->answersInsideItsRead(); }

  QCoro::Task<QVariant> invokeMethod(QString method, std::optional<ChannelMap> args = std::nullopt);
  // A call without arguments answered through `done`, under the rules of ChannelTransport::call.
  void callMethod(QString method, ChannelTransport::CallDone done) {
    _transport->call(std::move(method), std::move(done));
  }

 signals:
  // An event of the engine: its name ("status", …) and its other members.
  void eventReceived(const QString& event, const QVariantMap& data);

 private:
  QString _name;
  std::unique_ptr<ChannelTransport> _transport;
};
