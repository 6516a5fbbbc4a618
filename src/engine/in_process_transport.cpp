/*
 * Passes a call to the engine and awaits its answer, or throws ENGINE_GONE once the engine is
 * destroyed.
 */
#include "engine/in_process_transport.h"

QCoro::Task<QVariant> InProcessTransport::invoke(QString method, std::optional<ChannelMap> args) {
  if (!_engine)
    throw ChannelError(QStringLiteral("ENGINE_GONE"),
                       QStringLiteral("the VPN engine is not running"));
  co_return co_await _engine->handle(std::move(method), std::move(args));
}
