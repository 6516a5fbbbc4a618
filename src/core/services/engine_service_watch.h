#pragma once

#include <QCoro/QCoroTask>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

// Whether the engine service serves this user on its socket.
enum class EngineServiceState {
  unknown,     // not asked yet
  running,     // it answered a call
  notRunning,  // no socket, or nobody listens on it
  refused,     // the socket or the service turned this user away (not in its group)
};

// The longest a probe takes: a service that is there answers a status question at once.
inline constexpr std::chrono::milliseconds kEngineProbeLimit{1000};

// Asks the service on the socket NAME for its status. Only a real answer counts as running: a
// service that accepts the connection and then closes it (a user outside its group) refuses.
QCoro::Task<EngineServiceState> probeEngineService(
    QString name, std::chrono::milliseconds limit = kEngineProbeLimit);

// Follows whether the engine service runs, for a window that offers to connect only then. Asks
// again when the socket's folder changes (the service starts, stops or replaces its socket), when
// told to, and, where the folder cannot be watched, every few seconds while it is not running.
class EngineServiceWatch : public QObject {
  Q_OBJECT

 public:
  // How often a watch that cannot see the folder asks while the service is not running.
  static constexpr std::chrono::milliseconds kFallbackInterval{3000};

  explicit EngineServiceWatch(QString socketPath, QObject* parent = nullptr);

  const QString& socketPath() const { return _path; }
  EngineServiceState state() const { return _state; }
  bool running() const { return _state == EngineServiceState::running; }
  // Whether it asks every few seconds, for want of a folder it could watch.
  bool polling() const { return _fallback.isActive(); }

  // Asks now; a question under way is followed by one more.
  void recheck();
  // Asks now and waits until the answer is in (at most a little longer than a probe).
  QCoro::Task<void> check();

 signals:
  void changed();
  // A round of questions ended; state() holds its answer.
  void settled();

 private:
  QCoro::Task<void> _askUntilSettled();
  void _apply(EngineServiceState state);
  void _watchNearestFolder();
  void _onFolderChanged();

  QString _path;
  EngineServiceState _state = EngineServiceState::unknown;
  QFileSystemWatcher _watcher;
  QTimer _fallback;
  bool _asking = false;
  bool _askAgain = false;
};
