#include "engine/in_process_transport.h"

InProcessTransport::InProcessTransport(Engine* engine) : _engine(engine) {
  if (!engine) return;
  QObject::connect(engine, &Engine::stateChanged, this, [this](const QString& state) {
    const QString lastError = _engine ? _engine->lastError() : QString();
    QVariantMap data{{QStringLiteral("status"), state},
                     {QStringLiteral("lastError"),
                      lastError.isEmpty() ? QVariant::fromValue(nullptr) : QVariant(lastError)}};
    // Taken now, handed on from the event loop: never inside the engine's own call, which the
    // listener might otherwise enter again.
    QMetaObject::invokeMethod(
        this, [this, data = std::move(data)] { deliverEvent(QStringLiteral("status"), data); },
        Qt::QueuedConnection);
  });
}

QCoro::Task<QVariant> InProcessTransport::invoke(QString method, std::optional<ChannelMap> args) {
  if (!_engine)
    throw ChannelError(QStringLiteral("ENGINE_GONE"),
                       QStringLiteral("the VPN engine is not running"));
  co_return co_await _engine->handle(std::move(method), std::move(args));
}
