#include "engine/engine_host.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTimer>
#include <limits>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcEngineHost, "varrowmede.EngineHost")

namespace {

// A refused burst is logged once and then every this many.
constexpr int kRefusalLogEvery = 100;
constexpr int kRelistenRetryMs = 1000;

// JSON has one number type and untyped arrays, while MapReader in the Linux engine tests exact
// types, so values are narrowed here: 1280 and 1280.0 become int, 1.5 stays a double, ["a","b"]
// and [] become QStringList, and ["a",1] stays a general list.
QVariant fromJson(const QJsonValue& value) {
  if (value.isArray()) {
    QStringList texts;
    const QJsonArray items = value.toArray();
    for (const QJsonValue item : items) {
      if (!item.isString()) return value.toVariant();
      texts.append(item.toString());
    }
    return texts;
  }
  if (value.isDouble()) {
    const double number = value.toDouble();
    // Range first: converting a double out of int's range is undefined.
    if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max() &&
        number == static_cast<double>(static_cast<int>(number)))
      return static_cast<int>(number);
  }
  return value.toVariant();
}

}  // namespace

EngineHost::EngineHost(Engine* engine, QObject* parent)
    : EngineHost(engine, AccessPolicy(), parent) {}

EngineHost::EngineHost(Engine* engine, AccessPolicy policy, QObject* parent)
    : QObject(parent), _engine(engine), _policy(policy) {
  // Group members reach the socket; the peer check below decides who is served.
  _server.setSocketOptions(policy.who == AccessPolicy::Who::group ? QLocalServer::WorldAccessOption
                                                                  : QLocalServer::UserAccessOption);
  QObject::connect(&_server, &QLocalServer::newConnection, this, &EngineHost::_onNewConnection);
  QObject::connect(&_watcher, &QFileSystemWatcher::directoryChanged, this, &EngineHost::_relisten);
  if (engine) {
    QObject::connect(engine, &Engine::stateChanged, this, [this](const QString& state) {
      if (_idle(state)) _owner = nullptr;
      _pushStatus(state);
    });
  }
}

// Its server is going: nothing is to listen again while the server deletes its sockets.
EngineHost::~EngineHost() {
  _name.clear();
}

bool EngineHost::listen(const QString& name) {
  _error.clear();
  QLocalSocket probe;
  probe.connectToServer(name);
  if (probe.waitForConnected(500)) {
    probe.abort();
    _error = QStringLiteral("another engine is serving ") + name;
    return false;
  }
#ifdef Q_OS_UNIX
  // A stale socket of this user (or root's) is replaced; another user's name is left alone.
  // Qt puts a plain name in the temporary folder.
  const QString path =
      name.startsWith(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
  struct stat info {};
  if (!path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0 &&
      info.st_uid != ::geteuid() && ::geteuid() != 0) {
    _error = path + QStringLiteral(" belongs to another user");
    return false;
  }
#endif
  QLocalServer::removeServer(name);
  if (!_server.listen(name)) {
    _error = _server.errorString();
    return false;
  }
  _name = name;
  // Qt's server closes itself, and removes its socket file, when accepting fails (out of file
  // descriptors, say) and tells nobody: the file going away is the sign.
  const QString folder = QFileInfo(_server.fullServerName()).absolutePath();
  if (!_watcher.directories().contains(folder)) _watcher.addPath(folder);
  return true;
}

// The engine must stay reachable, by its owner above all: it listens again as soon as it can, but
// not more than once a second (under a flood a new socket would fail again at once).
void EngineHost::_relisten() {
  if (_name.isEmpty() || _relistenPending || _server.isListening()) return;
  if (_lastRelisten.isValid() && _lastRelisten.elapsed() < kRelistenRetryMs) {
    _relistenLater(int(kRelistenRetryMs - _lastRelisten.elapsed()));
    return;
  }
  _lastRelisten.start();
  qCWarning(lcEngineHost).noquote()
      << QStringLiteral("the socket stopped listening (%1); again").arg(_server.errorString());
  if (listen(_name)) return;
  qCWarning(lcEngineHost).noquote() << "cannot listen again:" << _error;
  if (_error.startsWith(QLatin1String("another engine"))) return;
  _relistenLater(kRelistenRetryMs);  // out of descriptors still, most likely
}

void EngineHost::_relistenLater(int ms) {
  _relistenPending = true;
  QTimer::singleShot(ms, this, [this] {
    _relistenPending = false;
    _relisten();
  });
}

// No tunnel to own: down, or failed without a block that its owner has to end.
bool EngineHost::_idle(const QString& state) const {
  if (state == QLatin1String("disconnected")) return true;
  return state == QLatin1String("error") && !(_engine && _engine->blocksTraffic());
}

bool EngineHost::changesTunnel(const QString& method) {
  static const QStringList methods = {QStringLiteral("connect"),
                                      QStringLiteral("disconnect"),
                                      QStringLiteral("applyNetworkConfig"),
                                      QStringLiteral("applyDefaultRoute"),
                                      QStringLiteral("removeDefaultRoute"),
                                      QStringLiteral("applyBypassRoutes"),
                                      QStringLiteral("setLeakProtection")};
  return methods.contains(method);
}

#ifdef Q_OS_UNIX
bool EngineHost::_admit(QLocalSocket* socket, unsigned* uid) {
  const int fd = static_cast<int>(socket->socketDescriptor());
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  *uid = credentials.uid;
  bool allowed = credentials.uid == 0;
  if (_policy.who == AccessPolicy::Who::sameUser) {
    allowed = allowed || credentials.uid == ::geteuid();
  } else {
    allowed = allowed || credentials.gid == _policy.groupId;
    // Supplementary groups as the peer had them when it connected.
    gid_t groups[256];
    socklen_t groupsSize = sizeof groups;
    if (!allowed && getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &groupsSize) == 0) {
      for (socklen_t i = 0; i < groupsSize / sizeof(gid_t); ++i)
        allowed = allowed || groups[i] == _policy.groupId;
    }
  }
  if (!allowed) {
    qCWarning(lcEngineHost).noquote()
        << QStringLiteral("refused a client: uid %1, pid %2 is not allowed to drive the engine")
               .arg(credentials.uid)
               .arg(credentials.pid);
  }
  return allowed;
}
#else
// Without the peer's credentials nobody can be told apart: nobody is served until this platform
// has its own check.
bool EngineHost::_admit(QLocalSocket*, unsigned*) {
  qCWarning(lcEngineHost) << "refused a client: this platform has no check of who connects";
  return false;
}
#endif

std::optional<EngineHost::Request> EngineHost::parseRequest(const QByteArray& line) {
  const QJsonDocument document = QJsonDocument::fromJson(line);
  if (!document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  const QJsonValue id = object.value(QStringLiteral("id"));
  const QJsonValue method = object.value(QStringLiteral("method"));
  const QJsonValue args = object.value(QStringLiteral("args"));
  if (!id.isDouble() || !method.isString()) return std::nullopt;
  Request request;
  // An id that is a number but not whole, such as 1.5, becomes -1.
  request.id = id.toInteger(-1);
  request.method = method.toString();
  // Missing or null args mean a call without a map, which differs from an empty list: that gives
  // an empty map.
  if (args.isNull() || args.isUndefined()) return request;
  if (!args.isArray()) return std::nullopt;
  ChannelMap map;
  const QJsonArray pairs = args.toArray();
  for (const QJsonValue pair : pairs) {
    const QJsonArray entry = pair.toArray();
    // One malformed pair rejects the whole request. A pair that is no array turns into an empty
    // one and fails the size test.
    if (entry.size() != 2 || !entry.at(0).isString()) return std::nullopt;
    map.insert(entry.at(0).toString(), fromJson(entry.at(1)));
  }
  request.args = std::move(map);
  return request;
}

// Every admitted client hears of each change at once; polling "getStatus" stays for those that
// do not listen.
void EngineHost::_pushStatus(const QString& state) {
  const QString lastError = _engine ? _engine->lastError() : QString();
  const QJsonObject event{
      {QStringLiteral("event"), QStringLiteral("status")},
      {QStringLiteral("status"), state},
      {QStringLiteral("lastError"), lastError.isEmpty() ? QJsonValue() : QJsonValue(lastError)}};
  for (QLocalSocket* socket : _clients.keys()) _send(socket, event);
}

// One line to a client; a client that does not read what it is sent is dropped before its backlog
// grows without end.
void EngineHost::_send(QLocalSocket* socket, const QJsonObject& object) {
  if (socket->state() != QLocalSocket::ConnectedState) return;
  socket->write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
  if (socket->bytesToWrite() > kMaxUnsentBytes) {
    qCWarning(lcEngineHost).noquote()
        << QStringLiteral("dropped a client of uid %1: it does not read what it is sent")
               .arg(_clients.value(socket));
    socket->abort();
  }
}

void EngineHost::_onNewConnection() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    unsigned uid = 0;
    if (!_admit(socket, &uid)) {
      socket->abort();  // nothing it sent is read
      socket->deleteLater();
      continue;
    }
    int ofUser = 0;
    for (const unsigned other : std::as_const(_clients)) ofUser += other == uid ? 1 : 0;
    if (ofUser >= _policy.maxPerUser || _clients.size() >= _policy.maxClients) {
      if (_refusedInARow++ % kRefusalLogEvery == 0) {
        qCWarning(lcEngineHost).noquote()
            << QStringLiteral(
                   "refused a connection of uid %1: %2 connections of that user, %3 "
                   "in all (%4 refused in a row)")
                   .arg(uid)
                   .arg(ofUser)
                   .arg(_clients.size())
                   .arg(_refusedInARow);
      }
      socket->abort();
      socket->deleteLater();
      continue;
    }
    _refusedInARow = 0;
    _clients.insert(socket, uid);
    // Nothing longer than a request is kept unread: a longer line ends the connection.
    socket->setReadBufferSize(kMaxRequestBytes + 1);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(_policy.idleCloseMs);
    QObject::connect(idle, &QTimer::timeout, this, [this, socket] {
      if (socket == _owner) return;  // the owner keeps its connection
      qCInfo(lcEngineHost).noquote()
          << QStringLiteral("closed an idle client of uid %1").arg(_clients.value(socket));
      socket->abort();
    });
    idle->start();
    QObject::connect(socket, &QObject::destroyed, this, [this, socket] {
      _clients.remove(socket);
      _relisten();  // a descriptor is free again
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket, idle] {
      idle->start();
      _onReadyRead(socket);
    });
  }
  _relisten();
}

void EngineHost::_onReadyRead(QLocalSocket* socket) {
  while (socket->canReadLine()) {
    const QByteArray line = socket->readLine(kMaxRequestBytes);
    std::optional<Request> request = parseRequest(line);
    if (!request) {
      socket->abort();  // not a client of this protocol
      return;
    }
    _answer(socket, request->id, std::move(request->method), std::move(request->args));
  }
  if (socket->bytesAvailable() > kMaxRequestBytes) {
    socket->abort();
    return;
  }
  // A few clients sending long lines at once must not make root hold their sum.
  qint64 unread = 0;
  for (QLocalSocket* client : _clients.keys()) unread += client->bytesAvailable();
  if (unread > kMaxUnreadBytesInAll) {
    qCWarning(lcEngineHost).noquote()
        << QStringLiteral("dropped a client of uid %1: too much unread input in all")
               .arg(_clients.value(socket));
    socket->abort();
  }
}

QCoro::Task<void> EngineHost::_answer(QPointer<QLocalSocket> socket, qint64 id, QString method,
                                      std::optional<ChannelMap> args) {
  QJsonObject reply{{QStringLiteral("id"), id}};
  try {
    if (!_engine) throw ChannelError(QStringLiteral("ENGINE_GONE"));
    if (_policy.singleOwner && changesTunnel(method)) {
      if (_owner && _owner != socket && !_idle(_engine->state())) {
        throw ChannelError(QStringLiteral("ENGINE_BUSY"),
                           QStringLiteral("another program on this computer controls the VPN "
                                          "tunnel; disconnect it there first"));
      }
      _owner = socket;
    }
    const QVariant result = co_await _engine->handle(std::move(method), std::move(args));
    reply.insert(QStringLiteral("ok"), true);
    reply.insert(QStringLiteral("result"), QJsonValue::fromVariant(result));
  } catch (const ChannelError& error) {
    QJsonObject failure{{QStringLiteral("code"), error.code()},
                        {QStringLiteral("message"), error.message() ? QJsonValue(*error.message())
                                                                    : QJsonValue(QJsonValue::Null)},
                        {QStringLiteral("details"), QJsonValue::fromVariant(error.details())}};
    reply.insert(QStringLiteral("ok"), false);
    reply.insert(QStringLiteral("error"), failure);
  } catch (const std::exception& error) {
    reply.insert(QStringLiteral("ok"), false);
    reply.insert(QStringLiteral("error"),
                 QJsonObject{{QStringLiteral("code"), QStringLiteral("ENGINE_ERROR")},
                             {QStringLiteral("message"), QString::fromUtf8(error.what())},
                             {QStringLiteral("details"), QJsonValue::Null}});
  }
  if (socket) _send(socket, reply);
}
