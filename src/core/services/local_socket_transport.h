#pragma once

#include <QHash>
#include <QJsonObject>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

#include "core/services/channel.h"

// Channel calls carried to an engine process over a local socket, one JSON object per line:
//   request {"id": N, "method": "...", "args": [["key", value], ...] or null}
//   answer  {"id": N, "ok": true, "result": value}
//        or {"id": N, "ok": false, "error": {"code": "...", "message": "..." or null, "details":
//        value}}
//   event   {"event": "...", ...its members} (no id), pushed by the engine unasked
// The argument map travels as a list of pairs so that its order survives.
// Unreadable lines end the connection; a vanished engine fails every call in flight. A later
// call connects again, and the events of the new connection reach the same sink.
class LocalSocketTransport : public QObject, public ChannelTransport {
  Q_OBJECT

 public:
  struct Timing {
    std::chrono::milliseconds connectLimit{3000};
  };
  // The longest answer line taken; a longer one counts as unreadable.
  static constexpr qsizetype kMaxLineBytes = qsizetype{4} * 1024 * 1024;
  // The longest request line an engine host takes (a connect with the largest route table the
  // client accepts); a longer call fails here, before anything is sent.
  static constexpr qsizetype kMaxRequestBytes = qsizetype{72} * 1024 * 1024;

  explicit LocalSocketTransport(QString serverName);
  LocalSocketTransport(QString serverName, Timing timing);
  ~LocalSocketTransport() override;

  QCoro::Task<QVariant> invoke(QString method, std::optional<ChannelMap> args) override;
  // Over an open connection: one line written, and the answer handed to `done` as soon as it is
  // read; a call the connection's end fails hears of it from the event loop. Before the first
  // connection it goes the way of invoke().
  void call(QString method, CallDone done) override;
  bool answersInsideItsRead() const override { return true; }
  bool reachesAnotherProcess() const override { return true; }

  // The request line for a call (also what an engine host reads).
  static QByteArray encodeRequest(qint64 id, const QString& method,
                                  const std::optional<ChannelMap>& args);

  // One answer line read: the call's id with its result or its error; none when the line is not
  // an answer of this protocol.
  struct Answer {
    qint64 id = 0;
    QVariant result;
    std::optional<ChannelError> error;
  };
  static std::optional<Answer> parseAnswer(const QByteArray& line);

  // One event line read: its name and its other members; none when the line is not an event.
  struct Event {
    QString name;
    QVariantMap data;
  };
  static std::optional<Event> parseEvent(const QByteArray& line);

 private:
  class PendingCall;

  // parseAnswer and parseEvent for a line already parsed into an object.
  static std::optional<Answer> answerOf(const QJsonObject& object);
  static std::optional<Event> eventOf(QJsonObject object);

  QCoro::Task<void> _ensureConnected();
  void _onReadyRead();
  void _onDisconnected();
  void _failAll(const ChannelError& error);
  void _drop(const ChannelError& error);
  // Hands a failure to a call's `done` from the event loop: the transport may be ending.
  static void _failLater(CallDone done, const ChannelError& error);

  QString _serverName;
  Timing _timing;
  std::unique_ptr<QLocalSocket> _socket;
  QByteArray _buffer;
  qint64 _nextId = 0;
  QHash<qint64, std::shared_ptr<PendingCall>> _pending;
  // The calls made through call(), by id.
  QHash<qint64, CallDone> _pendingDone;
};
