/*
 * Runs the heartbeat on a timer that exists only while it beats, so no timer means no interval to
 * report.
 */
#include "core/state/upkeep_part.h"

void UpkeepPart::startHeartbeat(std::chrono::milliseconds interval, QObject* context,
                                std::function<void()> tick) {
  // Replacing the timer destroys the old one, so two heartbeats cannot run together.
  _heartbeatTimer = std::make_unique<QTimer>();
  _heartbeatTimer->setInterval(interval);
  QObject::connect(_heartbeatTimer.get(), &QTimer::timeout, context, std::move(tick));
  _heartbeatTimer->start();
}

std::optional<std::chrono::milliseconds> UpkeepPart::heartbeatInterval() const {
  if (!_heartbeatTimer) return std::nullopt;
  return _heartbeatTimer->intervalAsDuration();
}
