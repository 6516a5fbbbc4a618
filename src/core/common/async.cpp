/*
 * Runs a task unawaited inside a coroutine that logs whatever escapes it.
 */
#include "core/common/async.h"

#include "core/common/errors.h"
#include "core/log/diagnostic_log.h"

namespace {

// Parameters are values because the coroutine can outlive the caller's strings.
QCoro::Task<void> guarded(QCoro::Task<void> task, QString what, QString source) {
  try {
    co_await std::move(task);
  } catch (...) {
    logDiagnostic(what + QStringLiteral(" failed: ") + errorText(std::current_exception()), source);
  }
}

}  // namespace

void startDetached(QCoro::Task<void> task, const QString& what, const QString& source) {
  guarded(std::move(task), what, source);
}
