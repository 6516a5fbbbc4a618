/*
 * Keeps secrets in the platform's keychain, or in a table held in memory. Each keychain operation
 * follows one path: makeJob prepares a job, run starts it and suspends until it finishes, and the
 * caller then reads the job's error and result. Failures other than a missing entry become
 * StorageError.
 */
#include "core/storage/secure_store.h"

#include <qt6keychain/keychain.h>
#include <QCoro/QCoroSignal>
#include <memory>

#include "core/common/errors.h"

namespace {

struct JobDeleter {
  // Deletion waits for the event loop, since the coroutine can resume from inside the job's own
  // finished signal, while the job is still in use.
  void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename JobType>
std::unique_ptr<JobType, JobDeleter> makeJob(const QString& service, const QString& key) {
  std::unique_ptr<JobType, JobDeleter> job(new JobType(service));
  // The job would otherwise delete itself after finishing, although its error and text are still
  // to be read and the returned pointer owns it.
  job->setAutoDelete(false);
  // Without a usable keychain the job must fail instead of writing the secret as plain text.
  job->setInsecureFallback(false);
  job->setKey(key);
  return job;
}

template <typename JobType>
QCoro::Task<void> run(JobType* job) {
  // Listen before starting: a job may finish at once.
  auto finished = qCoro(job, &QKeychain::Job::finished);
  job->start();
  co_await std::move(finished);
}

StorageError keychainError(const char* what, const QKeychain::Job& job) {
  return StorageError(QStringLiteral("protected storage %1 failed: %2")
                          .arg(QLatin1String(what), job.errorString()));
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString serviceName)
    : _serviceName(std::move(serviceName)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(SecureKey key) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(_serviceName, key.text);
  co_await run(job.get());
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) throw keychainError("read", *job);
  co_return job->textData();
}

QCoro::Task<void> KeychainSecureStore::write(SecureKey key, QString value) {
  auto job = makeJob<QKeychain::WritePasswordJob>(_serviceName, key.text);
  job->setTextData(value);
  co_await run(job.get());
  if (job->error() != QKeychain::NoError) throw keychainError("write", *job);
}

QCoro::Task<void> KeychainSecureStore::remove(SecureKey key) {
  auto job = makeJob<QKeychain::DeletePasswordJob>(_serviceName, key.text);
  co_await run(job.get());
  // An entry already missing is what a removal wants, so deleting twice succeeds.
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
    throw keychainError("delete", *job);
  }
}

// Called first in each operation, so a failing store leaves the table unchanged.
void MemorySecureStore::check(const QString& key) const {
  if (unavailable || failingKeys.contains(key)) {
    throw StorageError(QStringLiteral("protected storage is not available"));
  }
}

QCoro::Task<std::optional<QString>> MemorySecureStore::read(SecureKey key) {
  check(key.text);
  if (!values.contains(key.text)) co_return std::nullopt;
  co_return values.value(key.text);
}

QCoro::Task<void> MemorySecureStore::write(SecureKey key, QString value) {
  check(key.text);
  values.insert(key.text, value);
  co_return;
}

QCoro::Task<void> MemorySecureStore::remove(SecureKey key) {
  check(key.text);
  values.remove(key.text);
  co_return;
}
