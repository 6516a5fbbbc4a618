#pragma once

#include <QPointer>

#include "engine/channel.h"
#include "engine/simulated_engine.h"

// Channel calls handed straight to an engine in this process.
class InProcessTransport : public ChannelTransport {
 public:
  explicit InProcessTransport(SimulatedEngine* engine) : _engine(engine) {}
  QCoro::Task<QVariant> invoke(QString method, std::optional<ChannelMap> args) override;

 private:
  QPointer<SimulatedEngine> _engine;
};
