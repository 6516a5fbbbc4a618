#include "engine/engine_host.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <limits>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcEngineHost, "varrowmede.EngineHost")

namespace {

constexpr qsizetype kMaxRequestBytes = qsizetype{1024} * 1024;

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

void writeLine(QLocalSocket* socket, const QJsonObject& object) {
  socket->write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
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
  if (engine) {
    QObject::connect(engine, &Engine::stateChanged, this, [this](const QString& state) {
      if (state == QLatin1String("disconnected") || state == QLatin1String("error"))
        _owner = nullptr;
      _pushStatus(state);
    });
  }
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
  return true;
}

bool EngineHost::changesTunnel(const QString& method) {
  static const QStringList methods = {QStringLiteral("connect"),
                                      QStringLiteral("disconnect"),
                                      QStringLiteral("applyNetworkConfig"),
                                      QStringLiteral("applyDefaultRoute"),
                                      QStringLiteral("removeDefaultRoute"),
                                      QStringLiteral("applyBypassRoutes")};
  return methods.contains(method);
}

#ifdef Q_OS_UNIX
bool EngineHost::_admit(QLocalSocket* socket) {
  const int fd = static_cast<int>(socket->socketDescriptor());
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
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
bool EngineHost::_admit(QLocalSocket*) {
  return true;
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
  request.id = id.toInteger(-1);
  request.method = method.toString();
  if (args.isNull() || args.isUndefined()) return request;
  if (!args.isArray()) return std::nullopt;
  ChannelMap map;
  const QJsonArray pairs = args.toArray();
  for (const QJsonValue pair : pairs) {
    const QJsonArray entry = pair.toArray();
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
  for (QLocalSocket* socket : std::as_const(_clients)) {
    if (socket->state() == QLocalSocket::ConnectedState) writeLine(socket, event);
  }
}

void EngineHost::_onNewConnection() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
    if (!_admit(socket)) {
      socket->abort();  // nothing it sent is read
      socket->deleteLater();
      continue;
    }
    _clients.append(socket);
    QObject::connect(socket, &QObject::destroyed, this,
                     [this, socket] { _clients.removeOne(socket); });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::readyRead, this,
                     [this, socket] { _onReadyRead(socket); });
  }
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
  if (socket->bytesAvailable() > kMaxRequestBytes) socket->abort();
}

QCoro::Task<void> EngineHost::_answer(QPointer<QLocalSocket> socket, qint64 id, QString method,
                                      std::optional<ChannelMap> args) {
  QJsonObject reply{{QStringLiteral("id"), id}};
  try {
    if (!_engine) throw ChannelError(QStringLiteral("ENGINE_GONE"));
    if (_policy.singleOwner && changesTunnel(method)) {
      const QString state = _engine->state();
      const bool idle = state == QLatin1String("disconnected") || state == QLatin1String("error");
      if (_owner && _owner != socket && !idle) {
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
  if (socket && socket->state() == QLocalSocket::ConnectedState) writeLine(socket, reply);
}
