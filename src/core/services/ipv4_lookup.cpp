#include "core/services/ipv4_lookup.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "core/common/async.h"
#include "core/common/errors.h"

namespace {

// A lookup can outlast its caller by far (a resolver that hangs); the pool is therefore never
// destroyed, since QThreadPool's destructor would hold up the exit until every lookup returned.
QThreadPool* lookupPool() {
  static QThreadPool* const pool = [] {
    auto* created = new QThreadPool;
    created->setMaxThreadCount(8);
    return created;
  }();
  return pool;
}

QCoro::Task<ipv4_lookup_detail::Result> awaitLookup(QString host) {
  QFuture<ipv4_lookup_detail::Result> future =
      QtConcurrent::run(lookupPool(), &ipv4_lookup_detail::blockingLookup, host);
  co_return co_await future;
}

}  // namespace

QCoro::Task<QList<QHostAddress>> lookupIpv4(QString host, std::chrono::milliseconds limit) {
  // withTimeout keeps the late lookup's state alive on its own, so an answer after the limit
  // lands in memory that is still owned and is then dropped.
  auto result = co_await withTimeout(awaitLookup(host), limit);
  if (!result) throw TimeoutError(QStringLiteral("IPv4 lookup of %1 timed out").arg(host));
  if (!result->error.isEmpty()) {
    throw SocketError(QStringLiteral("IPv4 lookup of %1 failed: %2").arg(host, result->error));
  }
  if (result->addresses.isEmpty()) {
    throw SocketError(QStringLiteral("IPv4 lookup of %1 found no address").arg(host));
  }
  co_return result->addresses;
}
