#pragma once

#include <QList>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/repositories/backend_records.h"

// Keeping the session alive: the heartbeat and its failures, the messages it brings, and the
// version check. Each setter raises the signals of the values it moved.
class UpkeepPart : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  void startHeartbeat(std::chrono::milliseconds interval, QObject* context,
                      std::function<void()> tick);
  void stopHeartbeat() { _heartbeatTimer.reset(); }
  // The running heartbeat's interval, if one runs.
  std::optional<std::chrono::milliseconds> heartbeatInterval() const;

  int heartbeatFailures() const { return _heartbeatFailures; }
  void resetHeartbeatFailures();
  // Counts one more failure; returns the count.
  int countHeartbeatFailure();

  const QList<PushMessage>& messages() const { return _messages; }
  // The newest message comes first.
  void addMessage(const PushMessage& message);
  void clearMessages();
  // A list that holds fewer messages than were read counts all of its own as read.
  void setMessages(QList<PushMessage> messages);
  // The messages that came after the user last saw the list. Kept here, not by a screen: the
  // screens are made again on a change of language.
  int unreadMessages() const { return int(_messages.size() - _readCount); }
  // True when there was anything unread.
  bool markMessagesRead();

  const std::optional<VersionInfo>& versionInfo() const { return _versionInfo; }
  bool versionCheckStarted() const { return _versionCheckStarted; }
  // One check per run unless it fails: false when one has already started.
  bool beginVersionCheck();
  void versionCheckFailed();
  void setVersionInfo(std::optional<VersionInfo> info);

 signals:
  void heartbeatFailuresChanged();
  void messagesChanged();
  void unreadMessagesChanged();
  void versionInfoChanged();
  void versionCheckStartedChanged();

 private:
  // Runs an edit of the messages or of what was read, raising the signals of what it moved.
  template <typename Edit>
  void editMessages(Edit edit);

  std::unique_ptr<QTimer> _heartbeatTimer;
  int _heartbeatFailures = 0;
  QList<PushMessage> _messages;
  // Messages come in at the front only: the ones read are the oldest this many.
  qsizetype _readCount = 0;
  std::optional<VersionInfo> _versionInfo;
  bool _versionCheckStarted = false;
};
