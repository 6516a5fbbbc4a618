/*
 * Turns the signals of a network reply into waits for coroutines. The reply's signals and the
 * timer all lead to _wake, which takes the handle stored by _park and resumes it from the event
 * loop. waitForHead and readChunk loop around this: they check the reply, park for the rest of
 * their limit and check again, since a wake only says that something may have changed. Both share
 * one waiter slot, so they must not wait at the same time.
 */
#include "core/api/streamed_response.h"

#include "core/api/http_client_error.h"
#include "core/api/reply_errors.h"
#include "core/common/errors.h"

StreamedResponse::StreamedResponse(QNetworkReply* reply, QObject* parent)
    : QObject(parent), _reply(reply) {
  const auto onChange = [this] { _wake(true); };
  connect(reply, &QNetworkReply::metaDataChanged, this, onChange);
  connect(reply, &QIODevice::readyRead, this, onChange);
  connect(reply, &QNetworkReply::finished, this, onChange);
  _waitTimer.setSingleShot(true);
  connect(&_waitTimer, &QTimer::timeout, this, [this] { _wake(false); });
}

void StreamedResponse::_park(std::coroutine_handle<> waiter, std::chrono::milliseconds limit) {
  _waiter = waiter;
  _changedWhileParked = false;
  // A negative limit starts no timer; only a change or cancel() then ends the wait.
  if (limit.count() >= 0) _waitTimer.start(limit);
}

void StreamedResponse::_wake(bool changed) {
  if (!_waiter) return;
  const std::coroutine_handle<> waiter = _waiter;
  // Emptying the slot before the resume is posted makes further signals return at the check above,
  // so readyRead followed by finished resumes the handle once.
  _waiter = {};
  _waitTimer.stop();
  _changedWhileParked = changed;
  QMetaObject::invokeMethod(
      this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

StreamedResponse::~StreamedResponse() {
  if (!_reply) return;
  // abort() emits finished, which must not reach _wake while this object is being destroyed.
  _reply->disconnect(this);
  if (!_reply->isFinished()) _reply->abort();
  _reply->deleteLater();
}

bool StreamedResponse::headArrived() const {
  // A finished reply counts even without a status; otherwise a failed connection would keep
  // waitForHead waiting.
  return _reply && (_reply->isFinished() || reply_errors::isHttpAnswer(*_reply));
}

int StreamedResponse::statusCode() const {
  if (!_reply) return 0;
  return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

qint64 StreamedResponse::contentLength() const {
  if (!_reply) return -1;
  const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
  return length.isValid() ? length.toLongLong() : -1;
}

QByteArray StreamedResponse::header(const QByteArray& name) const {
  return _reply ? _reply->rawHeader(name) : QByteArray();
}

QCoro::Task<bool> StreamedResponse::waitForHead(std::chrono::milliseconds limit) {
  QPointer<StreamedResponse> self(this);
  // Fixed once, so repeated wakes cannot stretch the limit: with 5000 ms and a wake after 2000,
  // the next wait gets at most 3000.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!headArrived()) {
    if (_cancelled || !_reply) co_return true;
    auto remaining = limit;
    if (limit.count() >= 0) {
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) co_return false;
    }
    const bool changed = co_await ChangeAwaiter(this, remaining);
    // The object may be destroyed during the wait, so no member is touched before this check.
    if (!self) co_return true;
    if (!changed && !headArrived()) co_return false;
  }
  co_return true;
}

QCoro::Task<std::optional<QByteArray>> StreamedResponse::readChunk(
    std::chrono::milliseconds limit) {
  QPointer<StreamedResponse> self(this);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (_cancelled || !_reply) throw HttpClientError(QStringLiteral("request cancelled"));
    // Buffered bytes come before the finished check, so data that arrived with the end is
    // delivered before none or an error.
    if (_reply->bytesAvailable() > 0) co_return _reply->readAll();
    if (_reply->isFinished()) {
      reply_errors::throwIfFailed(*_reply);
      co_return std::nullopt;
    }
    auto remaining = limit;
    if (limit.count() >= 0) {
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) throw TimeoutError(QStringLiteral("body not received in time"));
    }
    co_await ChangeAwaiter(this, remaining);
    if (!self) throw HttpClientError(QStringLiteral("response discarded"));
  }
}

void StreamedResponse::cancel() {
  if (_cancelled) return;
  _cancelled = true;
  if (_reply && !_reply->isFinished()) _reply->abort();
  // Does nothing if abort() already woke the waiter through finished.
  _wake(true);
}
