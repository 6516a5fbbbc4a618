#pragma once

#include <QJsonValue>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <memory>

#include "engine/channel.h"

class QLocalSocket;
class SimulatedEngine;

// Serves an engine to clients of a local socket, in the line protocol LocalSocketTransport
// speaks. Only this user's processes can connect.
class EngineHost : public QObject {
  Q_OBJECT

 public:
  explicit EngineHost(SimulatedEngine* engine, QObject* parent = nullptr);

  bool listen(const QString& name);
  QString errorString() const { return _server.errorString(); }

  // One request line read; none when it is not a request of this protocol. The argument map is
  // null or a list of [key, value] pairs; whole numbers become int, lists of texts QStringList.
  struct Request {
    qint64 id = 0;
    QString method;
    std::optional<ChannelMap> args;
  };
  static std::optional<Request> parseRequest(const QByteArray& line);

 private:
  void _onNewConnection();
  void _onReadyRead(QLocalSocket* socket);
  QCoro::Task<void> _answer(QPointer<QLocalSocket> socket, qint64 id, QString method,
                            std::optional<ChannelMap> args);

  QPointer<SimulatedEngine> _engine;
  QLocalServer _server;
};
