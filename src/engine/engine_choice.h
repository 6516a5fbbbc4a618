#pragma once

#include "core/services/engine_connection.h"

// The front ends' engine choice for VARROWMEDE_ENGINE. Throws ConfigError for an unknown value.
QCoro::Task<EngineConnection> chooseEngine(const AppConfig& config);
// The same with the engine service's socket elsewhere (tests).
QCoro::Task<EngineConnection> chooseEngineAt(AppConfig config, QString systemSocket);

// How long "auto" waits for the engine service's socket to answer before it takes the simulated
// engine.
inline constexpr int kEngineProbeMs = 300;

// The user's message for an unknown VARROWMEDE_ENGINE value.
QString unknownEngineMessage(const QString& value);
