#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>

#include "core/services/channel.h"

// The far side of the VPN channel: whatever runs the tunnel (the simulated engine, the Linux
// engine). A call either returns one value (an invalid QVariant for none) or throws ChannelError.
class Engine : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~Engine() override = default;

  virtual QCoro::Task<QVariant> handle(QString method, std::optional<ChannelMap> args) = 0;
  // The tunnel's state text as "getStatus" answers it; clients' ownership of the tunnel ends when
  // it is "disconnected" or "error" again.
  virtual QString state() const = 0;
  // What "getLastError" answers: the last failure's text, empty for none.
  virtual QString lastError() const = 0;
  // Whether traffic outside a lost tunnel is still blocked: the tunnel's owner stays in charge
  // of it (only a connect or a disconnect ends it) though the state is "error".
  virtual bool blocksTraffic() const { return false; }

 signals:
  // Every change of state(), with lastError() as it is then already.
  void stateChanged(const QString& state);
};
