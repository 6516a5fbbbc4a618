/*
 * Gives tests two helpers: a recorder for diagnostic log lines and a blocking way to run a
 * coroutine task. LogCapture registers an observer for its own lifetime and keeps each line with
 * and without its source. The run() overloads start a small driver coroutine that stores the
 * task's result or exception in the caller's locals, sets a flag and quits the nested loop; the
 * caller then returns the value or rethrows.
 */
#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QStringList>
#include <exception>
#include <optional>

#include "core/log/diagnostic_log.h"

// Collects the diagnostic log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    _id = diagnostic_log::addObserver([this](const QString& source, const QString& message) {
      lines.append(source + QStringLiteral(": ") + message);
      messages.append(message);
    });
  }
  ~LogCapture() { diagnostic_log::removeObserver(_id); }
  // The observer holds this object's address, and a copy would remove the same id a second time.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  QStringList lines;     // "Source: message"
  QStringList messages;  // message only

  // Matches the text without its source, so a prefix of "Source: " finds nothing unless the
  // message itself starts so.
  int count(const QString& prefix) const {
    int n = 0;
    for (const QString& m : messages) n += m.startsWith(prefix) ? 1 : 0;
    return n;
  }
  // A null string means no message matched.
  QString first(const QString& prefix) const {
    for (const QString& m : messages) {
      if (m.startsWith(prefix)) return m;
    }
    return QString();
  }

 private:
  int _id = 0;
};

namespace test_detail {

// The pointers refer to locals of run(), which must stay alive until `done` is set.
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error,
                        bool* done, QEventLoop* loop) {
  try {
    result->emplace(co_await std::move(task));
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
  loop->quit();
}

inline QCoro::Task<void> driveVoid(QCoro::Task<void> task, std::exception_ptr* error, bool* done,
                                   QEventLoop* loop) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
  loop->quit();
}

}  // namespace test_detail

// Runs a task to its end on a nested event loop (tests only). Unlike QCoro::waitFor it does not
// hang on a task that has already finished.
template <typename T>
T run(QCoro::Task<T> task) {
  QEventLoop loop;
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  test_detail::drive<T>(std::move(task), &result, &error, &done, &loop);
  // A task that finishes without suspending has already called quit() on a loop that was not
  // running, which has no effect; entering exec() then would wait forever.
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  // Without an error the driver has filled `result`, so it can be dereferenced here.
  return std::move(*result);
}

// A separate overload is needed because std::optional<void> does not exist.
inline void run(QCoro::Task<void> task) {
  QEventLoop loop;
  std::exception_ptr error;
  bool done = false;
  test_detail::driveVoid(std::move(task), &error, &done, &loop);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
}
