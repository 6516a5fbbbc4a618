/*
 * Passes each call unchanged to the transport it owns, so results and ChannelError failures come
 * straight from there.
 */
#include "core/services/method_channel.h"

MethodChannel::MethodChannel(QString name, std::unique_ptr<ChannelTransport> transport)
    : _name(std::move(name)), _transport(std::move(transport)) {}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, std::optional<ChannelMap> args) {
  co_return co_await _transport->invoke(std::move(method), std::move(args));
}
