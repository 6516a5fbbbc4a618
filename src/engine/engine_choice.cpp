#include "engine/engine_choice.h"

#include "core/common/errors.h"
#include "core/services/local_socket_transport.h"
#include "engine/in_process_transport.h"
#include "engine/simulated_engine.h"

namespace {

EngineConnection simulatedEngine(const AppConfig& config) {
  EngineConnection connection;
  auto engine = std::make_unique<SimulatedEngine>(config.engineTrace);
  // The transport gets a plain pointer, so it has to be made before the unique_ptr is moved into
  // the connection, which then keeps the engine alive.
  connection.transport = std::make_unique<InProcessTransport>(engine.get());
  connection.inProcessEngine = std::move(engine);
  connection.simulated = true;
  return connection;
}

EngineConnection socketEngine(const QString& name) {
  EngineConnection connection;
  connection.transport = std::make_unique<LocalSocketTransport>(name);
  return connection;
}

EngineSetting parsedSetting(const AppConfig& config) {
  const std::optional<EngineSetting> setting = EngineSetting::parse(config.engine);
  if (!setting) throw ConfigError(unknownEngineMessage(config.engine));
#ifdef Q_OS_WIN
  // A named pipe's server is not checked for its owner yet, so any local program could pose as
  // the engine and receive the credentials of a connect.
  if (setting->kind != EngineSetting::Kind::simulated) {
    throw ConfigError(QStringLiteral("VARROWMEDE_ENGINE=\"%1\": there is no engine service on "
                                     "Windows yet; VARROWMEDE_ENGINE=simulated runs the demo "
                                     "engine, which carries no traffic")
                          .arg(config.engine));
  }
#endif
  return *setting;
}

}  // namespace

QString unknownEngineMessage(const QString& value) {
  return QStringLiteral(
             "VARROWMEDE_ENGINE=\"%1\" is not an engine: use auto, system, simulated "
             "or socket:NAME")
      .arg(value);
}

std::optional<QString> engineServiceSocket(const AppConfig& config) {
  switch (parsedSetting(config).kind) {
    case EngineSetting::Kind::automatic:
    case EngineSetting::Kind::system:
      return config.engineServiceSocket;
    case EngineSetting::Kind::simulated:
    case EngineSetting::Kind::socket:
      break;
  }
  return std::nullopt;
}

namespace {

// The setting by value: the task may outlive the caller's configuration.
QCoro::Task<EngineConnection> chooseEngineFor(AppConfig config) {
  const EngineSetting setting = parsedSetting(config);
  // Never the simulated engine in the service's place: a window that "connected" without the
  // service would show a tunnel that carries nothing.
  if (const std::optional<QString> service = engineServiceSocket(config)) {
    EngineConnection connection = socketEngine(*service);
    connection.serviceSocket = *service;
    co_return connection;
  }
  if (setting.kind == EngineSetting::Kind::simulated) co_return simulatedEngine(config);
  co_return socketEngine(setting.socketName);
}

}  // namespace

QCoro::Task<EngineConnection> chooseEngine(const AppConfig& config) {
  return chooseEngineFor(config);
}
