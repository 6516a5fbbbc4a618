#pragma once

#include <QObject>
#include <QPointer>

#include "core/services/channel.h"
#include "engine/engine.h"

// Channel calls handed straight to an engine in this process. Each change of the engine's state
// reaches the sink as the "status" event an engine host would push, so that a front end sees the
// same over either transport.
class InProcessTransport : public QObject, public ChannelTransport {
 public:
  explicit InProcessTransport(Engine* engine);

  QCoro::Task<QVariant> invoke(QString method, std::optional<ChannelMap> args) override;

 private:
  QPointer<Engine> _engine;
};
