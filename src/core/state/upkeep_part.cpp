/*
 * Keeps the heartbeat timer, its failure count, the pushed messages and the state of the version
 * check. Message changes pass through editMessages, which derives both message signals from one
 * comparison, since the unread count depends on the list and _readCount together.
 */
#include "core/state/upkeep_part.h"

#include <algorithm>

#include "core/state/part_value.h"

void UpkeepPart::startHeartbeat(std::chrono::milliseconds interval, QObject* context,
                                std::function<void()> tick) {
  // Replacing the pointer destroys an earlier timer, so two heartbeats never run side by side. The
  // first tick comes after one full interval.
  _heartbeatTimer = std::make_unique<QTimer>();
  _heartbeatTimer->setInterval(interval);
  QObject::connect(_heartbeatTimer.get(), &QTimer::timeout, context, std::move(tick));
  _heartbeatTimer->start();
}

std::optional<std::chrono::milliseconds> UpkeepPart::heartbeatInterval() const {
  if (!_heartbeatTimer) return std::nullopt;
  return _heartbeatTimer->intervalAsDuration();
}

void UpkeepPart::resetHeartbeatFailures() {
  assignValue(this, _heartbeatFailures, 0, &UpkeepPart::heartbeatFailuresChanged);
}

int UpkeepPart::countHeartbeatFailure() {
  ++_heartbeatFailures;
  emit heartbeatFailuresChanged();
  return _heartbeatFailures;
}

template <typename Edit>
void UpkeepPart::editMessages(Edit edit) {
  const QList<PushMessage> before = _messages;
  const int unreadBefore = unreadMessages();
  edit();
  // Signals wait until the edit is complete, so slots see a matching list and count.
  if (_messages != before) emit messagesChanged();
  if (unreadMessages() != unreadBefore) emit unreadMessagesChanged();
}

void UpkeepPart::addMessage(const PushMessage& message) {
  editMessages([&] { _messages.prepend(message); });
}

void UpkeepPart::clearMessages() {
  editMessages([this] {
    _messages.clear();
    // Left at 3, say, an empty list would report -3 unread.
    _readCount = 0;
  });
}

void UpkeepPart::setMessages(QList<PushMessage> messages) {
  editMessages([&] {
    _messages = std::move(messages);
    // Needs the new list in place: 5 read and 3 messages now gives 3, so none unread; 8 messages
    // would leave 3 unread.
    _readCount = std::min(_readCount, _messages.size());
  });
}

bool UpkeepPart::markMessagesRead() {
  if (_readCount == _messages.size()) return false;
  editMessages([this] { _readCount = _messages.size(); });
  return true;
}

bool UpkeepPart::beginVersionCheck() {
  return assignValue(this, _versionCheckStarted, true, &UpkeepPart::versionCheckStartedChanged);
}

void UpkeepPart::versionCheckFailed() {
  assignValue(this, _versionCheckStarted, false, &UpkeepPart::versionCheckStartedChanged);
}

void UpkeepPart::setVersionInfo(std::optional<VersionInfo> info) {
  assignValue(this, _versionInfo, std::move(info), &UpkeepPart::versionInfoChanged);
}
