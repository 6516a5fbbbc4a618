#pragma once

#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <memory>

#include "core/services/channel.h"
#include "core/services/local_socket_transport.h"
#include "engine/engine.h"

class QLocalSocket;

// Serves an engine to clients of a local socket, in the line protocol LocalSocketTransport
// speaks. Who may connect is checked on the socket's peer credentials before anything is read.
// Besides the answers, every admitted client gets each change of the engine's state as an event
// line without an id: {"event": "status", "status": TEXT, "lastError": TEXT or null}.
class EngineHost : public QObject {
  Q_OBJECT

 public:
  struct AccessPolicy {
    // Besides root: only this process's own user (sameUser), or members of groupId (group).
    enum class Who { sameUser, group };
    Who who = Who::sameUser;
    unsigned groupId = 0;
    // One client at a time owns the tunnel: while it is up, the others may only read.
    bool singleOwner = false;
    // Connections at most, per user and in all; the next ones are closed at once.
    int maxPerUser = 8;
    int maxClients = 64;
    // A client that owns nothing is closed after this long without a request.
    int idleCloseMs = 60000;
  };

  // The longest request line taken (a connect with the largest route table a client accepts);
  // the client's transport sends nothing longer.
  static constexpr qsizetype kMaxRequestBytes = LocalSocketTransport::kMaxRequestBytes;
  // Unread input held for all clients together; the client whose line passes it is dropped.
  static constexpr qint64 kMaxUnreadBytesInAll = 2 * qint64{kMaxRequestBytes};
  // A client whose unread answers and events pile up beyond this is dropped.
  static constexpr qint64 kMaxUnsentBytes = qint64{1024} * 1024;

  explicit EngineHost(Engine* engine, QObject* parent = nullptr);
  EngineHost(Engine* engine, AccessPolicy policy, QObject* parent = nullptr);
  ~EngineHost() override;

  // Listens on NAME (a name, or an absolute path). A socket left by a dead engine is replaced; one
  // that a live engine serves, or that belongs to another user, is not (false, errorString says
  // why).
  bool listen(const QString& name);
  QString errorString() const { return _error; }
  QString fullServerName() const { return _server.fullServerName(); }

  // One request line read; none when it is not a request of this protocol. The argument map is
  // null or a list of [key, value] pairs; whole numbers become int, lists of texts QStringList.
  struct Request {
    qint64 id = 0;
    QString method;
    std::optional<ChannelMap> args;
  };
  static std::optional<Request> parseRequest(const QByteArray& line);

  // Methods that change the tunnel, which only its owner may call.
  static bool changesTunnel(const QString& method);

 private:
  void _onNewConnection();
  void _pushStatus(const QString& state);
  void _send(QLocalSocket* socket, const QJsonObject& object);
  void _relisten();
  bool _idle(const QString& state) const;
  void _relistenLater(int ms);
  void _onReadyRead(QLocalSocket* socket);
  // Whether the peer may drive the engine; its user id.
  bool _admit(QLocalSocket* socket, unsigned* uid);
  QCoro::Task<void> _answer(QPointer<QLocalSocket> socket, qint64 id, QString method,
                            std::optional<ChannelMap> args);

  QPointer<Engine> _engine;
  AccessPolicy _policy;
  // Admitted, until destroyed, with their user ids. Before the server: its sockets, which it
  // deletes, take themselves out.
  QHash<QLocalSocket*, unsigned> _clients;
  QLocalServer _server;
  QString _name;
  QFileSystemWatcher _watcher;
  bool _relistenPending = false;
  QElapsedTimer _lastRelisten;
  int _refusedInARow = 0;
  QString _error;
  QPointer<QLocalSocket> _owner;
};
