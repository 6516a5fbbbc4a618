#pragma once

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

// Starts a task without waiting for it; an exception that escapes it is logged, never lost.
void startDetached(QCoro::Task<void> task, const QString& what, const QString& source);

namespace async_detail {

class Completion : public QObject {
  Q_OBJECT
 signals:
  void done();
};

// Opens once; later calls do nothing.
class Gate : public QObject {
  Q_OBJECT
 public:
  void open() {
    if (_opened) return;
    _opened = true;
    emit opened();
  }
  bool isOpen() const { return _opened; }

 signals:
  void opened();

 private:
  bool _opened = false;
};

template <typename T>
struct RaceState {
  Completion completion;
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
};

template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<RaceState<T>> state) {
  try {
    state->value.emplace(co_await std::move(task));
  } catch (...) {
    state->error = std::current_exception();
  }
  state->finished = true;
  emit state->completion.done();
}

inline QCoro::Task<void> runIntoVoid(QCoro::Task<void> task,
                                     std::shared_ptr<RaceState<bool>> state) {
  try {
    co_await std::move(task);
    state->value.emplace(true);
  } catch (...) {
    state->error = std::current_exception();
  }
  state->finished = true;
  emit state->completion.done();
}

}  // namespace async_detail

// Waits for a task at most `limit`. Gives none when the limit passes; the task goes on and its
// late result (or error) is dropped. An error within the limit is rethrown.
template <typename T>
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit) {
  auto state = std::make_shared<async_detail::RaceState<T>>();
  async_detail::runInto<T>(std::move(task), state);
  if (!state->finished) {
    co_await qCoro(&state->completion, &async_detail::Completion::done, limit);
  }
  if (!state->finished) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

// The same for a task without a result: true when it finished within the limit.
inline QCoro::Task<bool> withTimeout(QCoro::Task<void> task, std::chrono::milliseconds limit) {
  auto state = std::make_shared<async_detail::RaceState<bool>>();
  async_detail::runIntoVoid(std::move(task), state);
  if (!state->finished) {
    co_await qCoro(&state->completion, &async_detail::Completion::done, limit);
  }
  if (!state->finished) co_return false;
  if (state->error) std::rethrow_exception(state->error);
  co_return true;
}

// Waits for the next emission of `signal` by `sender` and gives its arguments, or none when
// `limit` passes first (a negative limit waits without end). Unlike qCoro(sender, signal, limit),
// a signal that comes again before the waiter has resumed never resumes it twice (Qt delivers
// queued calls that were posted before a disconnect).
template <typename Sender, typename Owner, typename... Args>
QCoro::Task<std::optional<std::tuple<std::decay_t<Args>...>>> nextSignal(
    Sender* sender, void (Owner::*signal)(Args...), std::chrono::milliseconds limit) {
  using Values = std::tuple<std::decay_t<Args>...>;
  auto gate = std::make_shared<async_detail::Gate>();
  auto values = std::make_shared<std::optional<Values>>();
  async_detail::Gate* opener = gate.get();
  QObject::connect(sender, signal, opener, [opener, values](const std::decay_t<Args>&... args) {
    if (opener->isOpen()) return;  // the limit passed first
    values->emplace(args...);
    opener->open();
  });
  if (limit.count() >= 0) QTimer::singleShot(limit, opener, [opener] { opener->open(); });
  co_await qCoro(opener, &async_detail::Gate::opened);
  co_return std::move(*values);
}
