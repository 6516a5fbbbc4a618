/*
 * Supplies the tunnel engine with its Linux backends, networks and name lookups, and clears what a
 * run that ended early left behind. Backends, networks and the firewall share one undo journal in
 * the state folder, which a later start reads back. Recovery first undoes the journal's entries,
 * then sweeps the kernel for leftovers by interface name and route protocol. It has to finish
 * before a tunnel is brought up, because the sweep cannot tell a live tunnel's interface, routes
 * and rules from old ones.
 */
#include "engine/linux/linux_platform.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>

#include <linux/capability.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/common/async.h"
#include "core/log/diagnostic_log.h"
#include "engine/linux/linux_network.h"
#include "engine/linux/netlink.h"

namespace {

const QString kSource = QStringLiteral("Engine");
// A running getaddrinfo cannot be interrupted, so a lookup that outlasts its timeout keeps its
// thread until it returns. With four such lookups a fifth waits in the queue.
constexpr int kLookupThreads = 4;

void log(const QString& message) {
  logDiagnostic(message, kSource);
}

// Every address of a host name, both families, looked up once (on a worker thread).
QList<IpAddress> lookUpNow(const QString& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from returning each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  QList<IpAddress> addresses;
  if (getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    IpAddress address;
    if (entry->ai_family == AF_INET) {
      address = IpAddress::v4(
          ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr));
    } else if (entry->ai_family == AF_INET6) {
      std::array<quint8, 16> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr,
                  16);
      address = IpAddress::v6(bytes);
    }
    if (!address.isNull() && !addresses.contains(address)) addresses.append(address);
  }
  freeaddrinfo(found);
  return addresses;
}

// The host is taken by value, so the coroutine owns its copy however long the lookup waits.
QCoro::Task<QList<IpAddress>> lookUpOn(QThreadPool* pool, QString host) {
  // A named future: g++ 12 destroys a temporary inside a co_await expression twice.
  QFuture<QList<IpAddress>> lookup = QtConcurrent::run(pool, lookUpNow, host);
  co_return co_await lookup;
}

// Version 3 of the capability interface fills two 32-bit words. CAP_NET_ADMIN is 12, so it is bit
// 12 of word 0. A failed call counts as not having it.
bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

bool prepareStateDir(const QString& dir) {
  if (!QDir().mkpath(dir)) return false;
  // Set explicitly because mkpath leaves the mode of an existing folder alone and a new one's to
  // the umask.
  return ::chmod(QFile::encodeName(dir).constData(), 0700) == 0;
}

}  // namespace

// The journal's path is read from _options, the parameter having been moved from by then; this
// relies on _options being declared before _journal.
LinuxPlatform::LinuxPlatform(Options options)
    : _options(std::move(options)), _journal(_options.stateDir + QStringLiteral("/journal.json")) {
  _options.wireGuard.interfaceName = _options.interfaceName;
  _options.ssl.interfaceName = _options.interfaceName;
  _lookups.setMaxThreadCount(kLookupThreads);
}

DnsConfigurator::Paths LinuxPlatform::_dnsPaths() const {
  return DnsConfigurator::Paths{_options.stateDir, _options.resolvConf, _options.allowResolved};
}

QCoro::Task<void> LinuxPlatform::recover() {
  if (!prepareStateDir(_options.stateDir))
    log(QStringLiteral("cannot prepare the state folder %1").arg(_options.stateDir));
  const QList<UndoJournal::Entry> left = UndoJournal::load(_journal.path());
  if (!left.isEmpty()) {
    log(QStringLiteral("undoing %1 changes an earlier run left").arg(left.size()));
    _journal.adopt(left);
    // Newest first, as tear-down does; each is forgotten once tried, so none is undone twice.
    const QList<UndoJournal::Entry> entries = _journal.entries();
    for (auto entry = entries.crbegin(); entry != entries.crend(); ++entry) {
      // Skipped before forget(), so the entry also stays in the journal.
      if (entry->kind == QLatin1String("firewall")) continue;  // fail closed
      co_await LinuxNetwork::undo(*entry, _dnsPaths());
      _journal.forget(entry->id);
    }
  }
  _firewall.adopt();
  // What a run without a journal could have left: recognised by name and by protocol.
  try {
    RtNetlink netlink;
    // The interface goes first: the kernel drops the routes through it, which leaves fewer for the
    // loops below.
    if (netlink.deleteLink(_options.interfaceName))
      log(QStringLiteral("removed interface %1 left by an earlier run")
              .arg(_options.interfaceName));
    for (const int family : {AF_INET, AF_INET6}) {
      for (const quint32 table : {quint32(RT_TABLE_MAIN), linux_routing::kTable}) {
        // The list is complete before the first delete, so the socket is free for the next
        // request.
        for (const RtNetlink::Route& route : netlink.routes(family, table)) {
          if (route.protocol != kEngineRouteProtocol) continue;
          netlink.deleteRoute(route);
          log(QStringLiteral("removed route %1 left by an earlier run")
                  .arg(route.destination.toString()));
        }
      }
      for (const RtNetlink::Rule& rule : netlink.rules(family)) {
        if (rule.protocol != kEngineRouteProtocol) continue;
        netlink.deleteRule(rule);
        log(QStringLiteral("removed a routing rule left by an earlier run (priority %1)")
                .arg(rule.priority));
      }
    }
  } catch (const NetlinkError& error) {
    // An error ends the rest of the sweep but not recovery: the DNS cleanup below still runs.
    log(QStringLiteral("cleanup failed: ") + QString::fromUtf8(error.what()));
  }
  DnsConfigurator::cleanupLeftovers(_dnsPaths());
}

std::unique_ptr<TunnelBackend> LinuxPlatform::createBackend(TunnelProtocol protocol) {
  if (protocol == TunnelProtocol::ssl) return std::make_unique<SslBackend>(_options.ssl, _journal);
  return std::make_unique<WireGuardBackend>(_options.wireGuard, _journal);
}

std::unique_ptr<TunnelNetwork> LinuxPlatform::createNetwork() {
  LinuxNetwork::Settings settings;
  settings.dns = _dnsPaths();
  // Must be the value mark() reports, since the routing rules exempt the tunnel's own packets by
  // it.
  settings.mark = kMark;
  return std::make_unique<LinuxNetwork>(settings, _journal);
}

// The caller gets an empty list both when the name has no address and when time runs out; only the
// timeout is logged.
QCoro::Task<QList<IpAddress>> LinuxPlatform::lookUp(QString host) {
  const std::optional<QList<IpAddress>> found = co_await withTimeout(
      lookUpOn(&_lookups, host), std::chrono::milliseconds(_options.lookupTimeoutMs));
  if (!found)
    log(QStringLiteral("looking up %1 took longer than %2 ms")
            .arg(host)
            .arg(_options.lookupTimeoutMs));
  co_return found.value_or(QList<IpAddress>());
}

// Asks for the capability rather than for user id 0, so a process granted just CAP_NET_ADMIN
// passes.
bool LinuxPlatform::elevated() {
  return hasNetAdmin();
}
