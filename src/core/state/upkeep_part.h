#pragma once

#include <QList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/repositories/backend_records.h"

// Keeping the session alive: the heartbeat and its failures, the messages it brings, and the
// version check.
class UpkeepPart {
 public:
  void startHeartbeat(std::chrono::milliseconds interval, QObject* context,
                      std::function<void()> tick);
  void stopHeartbeat() { _heartbeatTimer.reset(); }
  // The running heartbeat's interval, if one runs.
  std::optional<std::chrono::milliseconds> heartbeatInterval() const;

  int heartbeatFailures() const { return _heartbeatFailures; }
  void resetHeartbeatFailures() { _heartbeatFailures = 0; }
  // Counts one more failure; returns the count.
  int countHeartbeatFailure() { return ++_heartbeatFailures; }

  const QList<PushMessage>& messages() const { return _messages; }
  // The newest message comes first.
  void addMessage(const PushMessage& message) { _messages.prepend(message); }
  void clearMessages() { _messages.clear(); }
  void setMessages(QList<PushMessage> messages) { _messages = std::move(messages); }

  const std::optional<VersionInfo>& versionInfo() const { return _versionInfo; }
  bool versionCheckStarted() const { return _versionCheckStarted; }
  // One check per run unless it fails: false when one has already started.
  bool beginVersionCheck() { return !std::exchange(_versionCheckStarted, true); }
  void versionCheckFailed() { _versionCheckStarted = false; }
  void setVersionInfo(std::optional<VersionInfo> info) { _versionInfo = std::move(info); }

 private:
  std::unique_ptr<QTimer> _heartbeatTimer;
  int _heartbeatFailures = 0;
  QList<PushMessage> _messages;
  std::optional<VersionInfo> _versionInfo;
  bool _versionCheckStarted = false;
};
