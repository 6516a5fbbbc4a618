/*
 * Turns the configured engine setting into a ready EngineConnection: a simulated engine living in
 * this process, or a transport to an engine on a local socket. chooseEngineAt parses the setting
 * and branches on its kind. Outside Windows the automatic kind probes the system socket first and
 * falls back to the simulated engine when nothing answers; an explicitly chosen socket is not
 * probed here.
 */
#include "engine/engine_choice.h"

#include <QCoro/QCoroLocalSocket>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>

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

// Whether an engine answers on the socket (its peer is checked at the first call).
QCoro::Task<bool> socketAnswers(QString name) {
  // A missing socket file answers at once; a plain name has no path to test here and goes on to
  // the connection attempt.
  if (name.startsWith(QLatin1Char('/')) && !QFileInfo::exists(name)) co_return false;
  QLocalSocket socket;
  socket.connectToServer(name);
  const bool connected = co_await qCoro(socket).waitForConnected(kEngineProbeMs);
  socket.abort();
  co_return connected;
}

}  // namespace

QString unknownEngineMessage(const QString& value) {
  return QStringLiteral(
             "VARROWMEDE_ENGINE=\"%1\" is not an engine: use auto, system, simulated "
             "or socket:NAME")
      .arg(value);
}

QCoro::Task<EngineConnection> chooseEngine(const AppConfig& config) {
  // The config is copied into chooseEngineAt's parameter, because that coroutine may still be
  // waiting when the caller's object is gone.
  return chooseEngineAt(config, QString::fromLatin1(kSystemEngineSocket));
}

QCoro::Task<EngineConnection> chooseEngineAt(AppConfig config, QString systemSocket) {
  const std::optional<EngineSetting> setting = EngineSetting::parse(config.engine);
  if (!setting) throw ConfigError(unknownEngineMessage(config.engine));
#ifdef Q_OS_WIN
  // A named pipe's server is not checked for its owner yet, so any local program could pose as
  // the engine and receive the credentials of a connect.
  if (setting->kind == EngineSetting::Kind::automatic) co_return simulatedEngine(config);
  if (setting->kind != EngineSetting::Kind::simulated) {
    throw ConfigError(QStringLiteral("VARROWMEDE_ENGINE=\"%1\": engines over a local pipe are not "
                                     "supported on Windows yet; use auto or simulated")
                          .arg(config.engine));
  }
#endif
  switch (setting->kind) {
    case EngineSetting::Kind::simulated:
      co_return simulatedEngine(config);
    case EngineSetting::Kind::system:
      co_return socketEngine(systemSocket);
    case EngineSetting::Kind::socket:
      co_return socketEngine(setting->socketName);
    // The one kind that is not settled yet: it leaves the switch for the probe below.
    case EngineSetting::Kind::automatic:
      break;
  }
  if (co_await socketAnswers(systemSocket)) co_return socketEngine(systemSocket);
  co_return simulatedEngine(config);
}
