#include "core/services/local_socket_transport.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

// The outcome of one wait, shared by the waiting coroutine and whoever settles it, so it outlives
// its removal from the table. It also serves as the gate while connecting.
class LocalSocketTransport::PendingCall : public QObject {
  Q_OBJECT

 public:
  // The waiting call resumes from the event loop, never inside the socket's own signal, so it
  // may call again (and reconnect) at once.
  void finish(QVariant value) {
    // The first outcome wins; later ones, such as a timer firing after a state change, are
    // ignored.
    if (done) return;
    done = true;
    result = std::move(value);
    QMetaObject::invokeMethod(this, &PendingCall::finished, Qt::QueuedConnection);
  }
  void fail(const ChannelError& failure) {
    if (done) return;
    done = true;
    error = failure;
    QMetaObject::invokeMethod(this, &PendingCall::finished, Qt::QueuedConnection);
  }

  bool done = false;
  QVariant result;
  std::optional<ChannelError> error;

 signals:
  void finished();
};

namespace {

ChannelError engineGone() {
  return ChannelError(QStringLiteral("ENGINE_GONE"),
                      QStringLiteral("the VPN engine is not running"));
}

ChannelError unreadable() {
  return ChannelError(QStringLiteral("ENGINE_PROTOCOL"),
                      QStringLiteral("the VPN engine answered in a form that cannot be read"));
}

#ifdef Q_OS_UNIX
// The engine must run as this user or as the administrator: anyone else could have taken the
// socket's name to receive the tunnel's credentials.
bool peerTrusted(qintptr descriptor) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel supplies these ids, so the peer cannot choose them. A failed query counts as not
  // trusted.
  if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return false;
  return credentials.uid == getuid() || credentials.uid == 0;
}
#else
bool peerTrusted(qintptr) {
  return true;
}
#endif

QJsonValue toJson(const QVariant& value) {
  return QJsonValue::fromVariant(value);
}

}  // namespace

LocalSocketTransport::LocalSocketTransport(QString serverName)
    : LocalSocketTransport(std::move(serverName), Timing()) {}

LocalSocketTransport::LocalSocketTransport(QString serverName, Timing timing)
    : _serverName(std::move(serverName)), _timing(timing) {}

LocalSocketTransport::~LocalSocketTransport() {
  // Calls still waiting resume with an error instead of waiting for ever.
  _failAll(engineGone());
  if (_socket) {
    // Cut off before the abort, whose disconnected signal would otherwise call into an object
    // being destroyed.
    _socket->disconnect(this);
    _socket->abort();
  }
}

// Arguments travel as pairs in their own order, and null stands for no arguments as opposed to an
// empty list: {"args":[["a",1]],"id":7,"method":"m"}. JSON escapes line breaks inside strings, so
// the final one can only mean the end of the message.
QByteArray LocalSocketTransport::encodeRequest(qint64 id, const QString& method,
                                               const std::optional<ChannelMap>& args) {
  QJsonObject request{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}};
  if (args) {
    QJsonArray pairs;
    for (const auto& [key, value] : args->entries()) pairs.append(QJsonArray{key, toJson(value)});
    request.insert(QStringLiteral("args"), pairs);
  } else {
    request.insert(QStringLiteral("args"), QJsonValue::Null);
  }
  return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

QCoro::Task<void> LocalSocketTransport::_ensureConnected() {
  QPointer<LocalSocketTransport> self(this);
  if (!_socket || _socket->state() == QLocalSocket::UnconnectedState) {
    // Half a line left from the old connection would otherwise be glued to the first answer of the
    // new one.
    _buffer.clear();
    if (_socket) {
      _socket->disconnect(this);
      _socket.release()->deleteLater();
    }
    _socket = std::make_unique<QLocalSocket>();
    QObject::connect(_socket.get(), &QLocalSocket::readyRead, this,
                     &LocalSocketTransport::_onReadyRead);
    QObject::connect(_socket.get(), &QLocalSocket::disconnected, this,
                     &LocalSocketTransport::_onDisconnected);
    _socket->connectToServer(_serverName);
  }
  const auto deadline = std::chrono::steady_clock::now() + _timing.connectLimit;
  // A call arriving while another is connecting skips the setup above and waits here on the same
  // socket, with a deadline of its own.
  while (self && _socket && _socket->state() == QLocalSocket::ConnectingState) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A one-time gate: the socket may change state twice before this resumes.
    auto settled = std::make_shared<PendingCall>();
    // The lambdas take a plain pointer, since a shared one would make the gate keep itself alive.
    // With the gate as context, connection and timer callback end with it.
    PendingCall* gate = settled.get();
    QObject::connect(_socket.get(), &QLocalSocket::stateChanged, gate,
                     [gate] { gate->finish(QVariant()); });
    QTimer::singleShot(left, gate, [gate] { gate->finish(QVariant()); });
    co_await qCoro(gate, &PendingCall::finished);
  }
  if (!self || !_socket || _socket->state() != QLocalSocket::ConnectedState) {
    // Ends an attempt that ran out of time, so that the next call starts with a new socket.
    if (self && _socket) _socket->abort();
    throw ChannelError(QStringLiteral("ENGINE_GONE"),
                       QStringLiteral("the VPN engine cannot be reached"));
  }
  if (!peerTrusted(_socket->socketDescriptor())) {
    _socket->abort();
    throw ChannelError(QStringLiteral("ENGINE_UNTRUSTED"),
                       QStringLiteral("the VPN engine's socket belongs to another user"));
  }
}

QCoro::Task<QVariant> LocalSocketTransport::invoke(QString method, std::optional<ChannelMap> args) {
  QPointer<LocalSocketTransport> self(this);
  if (!_socket || _socket->state() != QLocalSocket::ConnectedState) co_await _ensureConnected();
  if (!self) throw engineGone();
  const qint64 id = ++_nextId;
  const QByteArray request = encodeRequest(id, method, args);
  if (request.size() > kMaxRequestBytes)
    throw ChannelError(QStringLiteral("REQUEST_TOO_LARGE"),
                       QStringLiteral("the request is larger than the VPN engine takes (%1 MiB)")
                           .arg(kMaxRequestBytes / (qsizetype{1024} * 1024)));
  auto pending = std::make_shared<PendingCall>();
  _pending.insert(id, pending);
  _socket->write(request);
  if (!pending->done) {
    PendingCall* call = pending.get();
    co_await qCoro(call, &PendingCall::finished);
  }
  if (pending->error) throw *pending->error;
  co_return pending->result;
}

void LocalSocketTransport::call(QString method, CallDone done) {
  if (!_socket || _socket->state() != QLocalSocket::ConnectedState) {
    ChannelTransport::call(std::move(method), std::move(done));
    return;
  }
  const qint64 id = ++_nextId;
  _pendingDone.emplace(id, std::move(done));
  _socket->write(encodeRequest(id, method, std::nullopt));
}

void LocalSocketTransport::_failLater(CallDone done, const ChannelError& error) {
  // Not tied to this object: the calls still waiting when it ends are answered too.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [done = std::move(done), failure = std::make_exception_ptr(error)] {
        done(QVariant(), failure);
      },
      Qt::QueuedConnection);
}

void LocalSocketTransport::_onReadyRead() {
  _buffer += _socket->readAll();
  qsizetype end;
  while ((end = _buffer.indexOf('\n')) >= 0) {
    const QByteArray line = _buffer.left(end);
    _buffer.remove(0, end + 1);
    // Each line is parsed once: as an event when it is one, else as an answer.
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
      _drop(unreadable());
      return;
    }
    const QJsonObject object = document.object();
    if (std::optional<Event> event = eventOf(object)) {
      // From the event loop, as the callers of the answers resume: a sink may call again or even
      // end this transport.
      QMetaObject::invokeMethod(
          this, [this, pushed = std::move(*event)] { deliverEvent(pushed.name, pushed.data); },
          Qt::QueuedConnection);
      continue;
    }
    const std::optional<Answer> answer = answerOf(object);
    if (!answer) {
      _drop(unreadable());
      return;
    }
    if (const CallDone done = _pendingDone.take(answer->id)) {
      done(answer->result,
           answer->error ? std::make_exception_ptr(*answer->error) : std::exception_ptr());
      continue;
    }
    const auto pending = _pending.take(answer->id);
    if (!pending) continue;  // a call given up on; its late answer is dropped
    if (answer->error) {
      pending->fail(*answer->error);
    } else {
      pending->finish(answer->result);
    }
  }
  if (_buffer.size() > kMaxLineBytes) _drop(unreadable());
}

std::optional<LocalSocketTransport::Answer> LocalSocketTransport::parseAnswer(
    const QByteArray& line) {
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
  if (parseError.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return answerOf(document.object());
}

std::optional<LocalSocketTransport::Answer> LocalSocketTransport::answerOf(
    const QJsonObject& object) {
  const QJsonValue id = object.value(QStringLiteral("id"));
  const QJsonValue ok = object.value(QStringLiteral("ok"));
  if (!id.isDouble() || !ok.isBool()) return std::nullopt;
  Answer answer;
  answer.id = id.toInteger(-1);
  if (ok.toBool()) {
    answer.result = object.value(QStringLiteral("result")).toVariant();
    return answer;
  }
  const QJsonObject error = object.value(QStringLiteral("error")).toObject();
  const QJsonValue code = error.value(QStringLiteral("code"));
  const QJsonValue message = error.value(QStringLiteral("message"));
  answer.error =
      ChannelError(code.isString() ? code.toString() : QStringLiteral("ENGINE_ERROR"),
                   message.isString() ? std::optional<QString>(message.toString()) : std::nullopt,
                   error.value(QStringLiteral("details")).toVariant());
  return answer;
}

std::optional<LocalSocketTransport::Event> LocalSocketTransport::parseEvent(
    const QByteArray& line) {
  const QJsonDocument document = QJsonDocument::fromJson(line);
  if (!document.isObject()) return std::nullopt;
  return eventOf(document.object());
}

std::optional<LocalSocketTransport::Event> LocalSocketTransport::eventOf(QJsonObject object) {
  const QJsonValue name = object.value(QStringLiteral("event"));
  if (!name.isString() || object.contains(QStringLiteral("id"))) return std::nullopt;
  object.remove(QStringLiteral("event"));
  return Event{name.toString(), object.toVariantMap()};
}

void LocalSocketTransport::_onDisconnected() {
  _failAll(engineGone());
}

void LocalSocketTransport::_failAll(const ChannelError& error) {
  const auto pending = std::exchange(_pending, {});
  for (const auto& call : pending) call->fail(error);
  const auto waiting = std::exchange(_pendingDone, {});
  for (const CallDone& done : waiting) _failLater(done, error);
}

void LocalSocketTransport::_drop(const ChannelError& error) {
  _buffer.clear();
  _failAll(error);
  // Aborting emits disconnected, which finds nothing left to fail.
  if (_socket) _socket->abort();
}

#include "local_socket_transport.moc"
