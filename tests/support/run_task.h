#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <exception>
#include <optional>
#include <type_traits>

// Runs a task to its end in a nested event loop and returns its result or rethrows its error
// (QCoro::waitFor never returns when the task throws).
namespace test_support {

namespace detail {

template <typename T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, Outcome<T>* outcome, QEventLoop* loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      outcome->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
  loop->quit();
}

}  // namespace detail

template <typename T>
T runTask(QCoro::Task<T> task) {
  QEventLoop loop;
  detail::Outcome<T> outcome;
  detail::runInto<T>(std::move(task), &outcome, &loop);
  if (!outcome.done) loop.exec();
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

// The error the task raised, or null when it succeeded.
template <typename T>
std::exception_ptr errorOf(QCoro::Task<T> task) {
  try {
    runTask<T>(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace test_support
