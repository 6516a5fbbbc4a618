#pragma once

#include <optional>

#include "core/services/engine_connection.h"

// The front ends' engine choice for VARROWMEDE_ENGINE: "auto" and "system" are the engine service
// at config.engineServiceSocket, whether or not it runs (the front ends check that before they
// offer to connect); the simulated engine only when asked for. Throws ConfigError for an unknown
// value.
QCoro::Task<EngineConnection> chooseEngine(const AppConfig& config);

// The engine service's socket when the setting names the service (auto, system); none for the
// other engines. Throws ConfigError as chooseEngine does.
std::optional<QString> engineServiceSocket(const AppConfig& config);

// The user's message for an unknown VARROWMEDE_ENGINE value.
QString unknownEngineMessage(const QString& value);
