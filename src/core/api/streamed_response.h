#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <optional>

// A response read as it arrives: its head first, then its body chunk by chunk. Owns the reply;
// destroying it abandons a transfer that is still running.
class StreamedResponse : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kNoLimit{-1};

  explicit StreamedResponse(QNetworkReply* reply, QObject* parent = nullptr);
  ~StreamedResponse() override;

  // Waits until the status and headers have arrived (or the transfer ended). False when the limit
  // passed first; the transfer goes on until cancel() or destruction.
  QCoro::Task<bool> waitForHead(std::chrono::milliseconds limit = kNoLimit);

  bool headArrived() const;
  int statusCode() const;        // 0 before the head or without one
  qint64 contentLength() const;  // -1 when none is declared
  QByteArray header(const QByteArray& name) const;

  // The next piece of the body, none at its end. Raises TimeoutError when nothing arrives within
  // the limit, SocketError when the connection broke, HttpClientError when cancelled.
  QCoro::Task<std::optional<QByteArray>> readChunk(std::chrono::milliseconds limit = kNoLimit);

  // Stops the transfer; a pending or later readChunk fails.
  void cancel();

 private:
  // Suspends until the reply reports progress (true) or the limit passes (false). One waiter at
  // a time; it is resumed once, from the event loop. (A signal awaited with qCoro() can be
  // resumed twice when it fires several times in a row, as a reply's signals do.)
  class ChangeAwaiter {
   public:
    ChangeAwaiter(StreamedResponse* owner, std::chrono::milliseconds limit)
        : _owner(owner), _limit(limit) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { _owner->_park(waiter, _limit); }
    bool await_resume() const noexcept { return _owner->_changedWhileParked; }

   private:
    StreamedResponse* _owner;
    std::chrono::milliseconds _limit;
  };

  void _park(std::coroutine_handle<> waiter, std::chrono::milliseconds limit);
  void _wake(bool changed);

  QPointer<QNetworkReply> _reply;
  bool _cancelled = false;
  std::coroutine_handle<> _waiter;
  bool _changedWhileParked = false;
  QTimer _waitTimer;
};
