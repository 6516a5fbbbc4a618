/*
 * Passes calls on to the transport it owns and re-emits the events of that transport as a signal.
 */
#include "core/services/method_channel.h"

MethodChannel::MethodChannel(QString name, std::unique_ptr<ChannelTransport> transport,
                             QObject* parent)
    : QObject(parent), _name(std::move(name)), _transport(std::move(transport)) {
  if (!_transport) return;
  _transport->setEventSink(
      [this](const QString& event, const QVariantMap& data) { emit eventReceived(event, data); });
}

MethodChannel::~MethodChannel() {
  // The transport outlives this object's signals by a moment while it is destroyed.
  if (_transport) _transport->setEventSink({});
}

// Both parameters are taken by value, so the coroutine's frame owns them while the call is
// suspended.
QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, std::optional<ChannelMap> args) {
  co_return co_await _transport->invoke(std::move(method), std::move(args));
}
