#include "engine/engine_host.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <limits>

#include "engine/simulated_engine.h"

namespace {

constexpr qsizetype kMaxRequestBytes = 1024 * 1024;

QVariant fromJson(const QJsonValue& value) {
  if (value.isArray()) {
    QStringList texts;
    for (const QJsonValue& item : value.toArray()) {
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

EngineHost::EngineHost(SimulatedEngine* engine, QObject* parent)
    : QObject(parent), _engine(engine) {
  _server.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&_server, &QLocalServer::newConnection, this, &EngineHost::_onNewConnection);
}

bool EngineHost::listen(const QString& name) {
  QLocalServer::removeServer(name);
  return _server.listen(name);
}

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
  for (const QJsonValue& pair : args.toArray()) {
    const QJsonArray entry = pair.toArray();
    if (entry.size() != 2 || !entry.at(0).isString()) return std::nullopt;
    map.insert(entry.at(0).toString(), fromJson(entry.at(1)));
  }
  request.args = std::move(map);
  return request;
}

void EngineHost::_onNewConnection() {
  while (QLocalSocket* socket = _server.nextPendingConnection()) {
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
