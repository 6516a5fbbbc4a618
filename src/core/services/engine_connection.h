#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>

#include "core/config/app_config.h"
#include "core/services/channel.h"

// The engine a front end chose: the channel's transport and, when the engine lives in this
// process, the engine itself (kept alive as long as the transport).
struct EngineConnection {
  std::unique_ptr<ChannelTransport> transport;
  std::unique_ptr<QObject> inProcessEngine;
  // The simulated engine carries no traffic: front ends say so wherever the tunnel shows.
  bool simulated = false;
  // The engine service's socket when the engine is that service: the front ends check that it
  // runs before they offer to connect. Empty for any other engine.
  QString serviceSocket;
};

// Picks the engine for a setting; throws ConfigError for a setting it cannot serve.
using EngineChooser = std::function<QCoro::Task<EngineConnection>(const AppConfig&)>;
