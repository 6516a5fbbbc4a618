#include "core/services/engine_service_watch.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <algorithm>

#include "core/common/async.h"
#include "core/log/diagnostic_log.h"
#include "core/services/local_socket_transport.h"

namespace {

const QString kSource = QStringLiteral("EngineService");

// Resumes at the socket's next change of state or input, or once `left` has passed.
QCoro::Task<void> nextChange(QLocalSocket& socket, std::chrono::milliseconds left) {
  auto gate = std::make_shared<async_detail::Gate>();
  async_detail::Gate* opener = gate.get();
  QObject::connect(&socket, &QLocalSocket::stateChanged, opener, [opener] { opener->open(); });
  QObject::connect(&socket, &QLocalSocket::readyRead, opener, [opener] { opener->open(); });
  QTimer::singleShot(left, opener, [opener] { opener->open(); });
  co_await qCoro(opener, &async_detail::Gate::opened);
}

QString stateText(EngineServiceState state) {
  switch (state) {
    case EngineServiceState::running:
      return QStringLiteral("running");
    case EngineServiceState::notRunning:
      return QStringLiteral("not running");
    case EngineServiceState::refused:
      return QStringLiteral("refuses this user");
    case EngineServiceState::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

}  // namespace

QCoro::Task<EngineServiceState> probeEngineService(QString name, std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [deadline] {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                         deadline - std::chrono::steady_clock::now()));
  };
  QLocalSocket socket;
  socket.connectToServer(name);
  // A missing socket or one nobody listens on fails at once; a full backlog keeps connecting.
  while (socket.state() == QLocalSocket::ConnectingState && left().count() > 0)
    co_await nextChange(socket, left());
  if (socket.state() != QLocalSocket::ConnectedState) {
    const bool denied = socket.error() == QLocalSocket::SocketAccessError;
    socket.abort();
    co_return denied ? EngineServiceState::refused : EngineServiceState::notRunning;
  }
  // The service checks who connected only once it has accepted: the answer tells.
  socket.write(LocalSocketTransport::encodeRequest(1, QStringLiteral("getStatus"), std::nullopt));
  for (;;) {
    while (socket.canReadLine()) {
      const QByteArray line = socket.readLine(LocalSocketTransport::kMaxLineBytes).trimmed();
      if (LocalSocketTransport::parseAnswer(line)) {
        socket.abort();
        co_return EngineServiceState::running;
      }
      // Anything else (a status event pushed meanwhile) comes before the answer.
    }
    if (socket.state() != QLocalSocket::ConnectedState) co_return EngineServiceState::refused;
    // Accepted and kept, only slow to answer: it is there.
    if (left().count() <= 0) {
      socket.abort();
      co_return EngineServiceState::running;
    }
    co_await nextChange(socket, left());
  }
}

EngineServiceWatch::EngineServiceWatch(QString socketPath, QObject* parent)
    : QObject(parent), _path(std::move(socketPath)) {
  _fallback.setInterval(kFallbackInterval);
  QObject::connect(&_fallback, &QTimer::timeout, this, &EngineServiceWatch::recheck);
  QObject::connect(&_watcher, &QFileSystemWatcher::directoryChanged, this,
                   &EngineServiceWatch::_onFolderChanged);
  _watchNearestFolder();
}

void EngineServiceWatch::recheck() {
  if (_asking) {
    _askAgain = true;
    return;
  }
  startDetached(_askUntilSettled(), QStringLiteral("engine service probe"), kSource);
}

QCoro::Task<void> EngineServiceWatch::check() {
  recheck();
  // A missing socket is known at once; otherwise the round ends within a probe's limit (the
  // limit here only keeps a watch deleted meanwhile from holding the caller for ever).
  if (!_asking) co_return;
  co_await nextSignal(this, &EngineServiceWatch::settled, 2 * kEngineProbeLimit);
}

QCoro::Task<void> EngineServiceWatch::_askUntilSettled() {
  QPointer<EngineServiceWatch> self(this);
  _asking = true;
  EngineServiceState state = EngineServiceState::unknown;
  do {
    _askAgain = false;
    state = co_await probeEngineService(_path);
    if (!self) co_return;
  } while (_askAgain);
  _asking = false;
  _apply(state);
  emit settled();
}

void EngineServiceWatch::_apply(EngineServiceState state) {
  const bool changedState = state != _state;
  _state = state;
  // Without a folder to watch, only asking again finds a service that has started.
  const bool poll = !running() && _watcher.directories().isEmpty();
  if (poll && !_fallback.isActive()) _fallback.start();
  if (!poll) _fallback.stop();
  if (!changedState) return;
  logDiagnostic(QStringLiteral("engine service at %1: %2").arg(_path, stateText(state)), kSource);
  emit changed();
}

// The socket's folder, or while there is none (the service has not run since boot) the nearest
// one above it that exists: its change is the sign that the socket may have come.
void EngineServiceWatch::_watchNearestFolder() {
  const QString socket = QDir::isAbsolutePath(_path) ? _path : QDir::tempPath() + u'/' + _path;
  for (;;) {
    QString folder = QFileInfo(socket).absolutePath();
    while (!QFileInfo(folder).isDir() && !QDir(folder).isRoot()) folder = QFileInfo(folder).path();
    const QStringList watched = _watcher.directories();
    if (watched == QStringList{folder}) return;
    if (!watched.isEmpty()) _watcher.removePaths(watched);
    if (!_watcher.addPath(folder)) return;
    // A folder below made before the watch began sends no change: looked for once more.
  }
}

void EngineServiceWatch::_onFolderChanged() {
  _watchNearestFolder();
  recheck();
}
