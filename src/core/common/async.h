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

// Starts a task without waiting for it; an exception that escapes it is logged, never lost.
void startDetached(QCoro::Task<void> task, const QString& what, const QString& source);

namespace async_detail {

class Completion : public QObject {
  Q_OBJECT
 signals:
  void done();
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
