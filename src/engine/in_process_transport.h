#pragma once

#include <QPointer>

#include "core/services/channel.h"
#include "engine/engine.h"

// Channel calls handed straight to an engine in this process.
class InProcessTransport : public ChannelTransport {
 public:
  explicit InProcessTransport(Engine* engine) : _engine(engine) {}
  QCoro::Task<QVariant> invoke(QString method, std::optional<ChannelMap> args) override;

 private:
  QPointer<Engine> _engine;
};
