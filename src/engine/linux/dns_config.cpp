#include "engine/linux/dns_config.h"

#include <QCoro/QCoroDBusPendingReply>
#include <QCoro/QCoroFuture>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bus_daemon_proxy.h"
#include "core/common/async.h"
#include "engine/host_name.h"
#include "engine/linux/dbus/resolve1_types.h"
#include "engine/undo_journal.h"
#include "resolved_manager_proxy.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.resolve1");
const QString kPath = QStringLiteral("/org/freedesktop/resolve1");
constexpr int kDbusTimeoutMs = 5000;
// The resolver reads no more than three nameserver lines (MAXNS).
constexpr int kMaxResolvConfServers = 3;
// The first line of a resolv.conf this engine wrote: a file without it is someone else's, newer
// than the backup, and stays.
const QByteArray kMarker =
    "# Written by the Varrowmede VPN engine while its tunnel is up; the previous file comes back "
    "when the tunnel goes down.\n";

std::runtime_error failure(const QString& text) {
  return std::runtime_error(text.toStdString());
}

QString errnoText(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

QString backupPath(const DnsConfigurator::Paths& paths) {
  return paths.stateDir + QStringLiteral("/resolv.conf.backup");
}

QString absentMarkerPath(const DnsConfigurator::Paths& paths) {
  return paths.stateDir + QStringLiteral("/resolv.conf.absent");
}

void registerTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<resolve1::Address>();
    qDBusRegisterMetaType<QList<resolve1::Address>>();
    qDBusRegisterMetaType<resolve1::Domain>();
    qDBusRegisterMetaType<QList<resolve1::Domain>>();
    return true;
  }();
  Q_UNUSED(registered);
}

QCoro::Task<bool> resolvedAvailable() {
  const QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) co_return false;
  // Made without a call: Qt watches no owner of the bus daemon's own name.
  BusDaemonProxy daemon(QStringLiteral("org.freedesktop.DBus"),
                        QStringLiteral("/org/freedesktop/DBus"), bus);
  daemon.setTimeout(kDbusTimeoutMs);
  const QDBusPendingReply<bool> reply = daemon.NameHasOwner(kService);
  co_await reply;
  co_return reply.isValid() && reply.value();
}

// resolved's manager, made once and kept for the process. Its constructor asks the bus daemon
// who owns the name and waits for the answer (up to 25 s), so it is made on a thread of its own,
// never on the engine's; a call waits for it no longer than for an answer.
std::atomic<ResolvedManagerProxy*> resolvedManager{nullptr};

QThreadPool* managerMaker() {
  // One thread: the first request makes the proxy, those queued behind it find it. Never
  // destroyed, since QThreadPool's destructor would hold up the exit while a bus hangs.
  static QThreadPool* const pool = [] {
    auto* created = new QThreadPool;
    created->setMaxThreadCount(1);
    return created;
  }();
  return pool;
}

ResolvedManagerProxy* makeResolvedManager(const QDBusConnection& bus, QThread* home) {
  if (ResolvedManagerProxy* made = resolvedManager.load()) return made;
  auto* made = new ResolvedManagerProxy(kService, kPath, bus);
  made->setTimeout(kDbusTimeoutMs);
  // Its owner tracking runs on an event loop, which this thread has not: the asking thread's.
  made->moveToThread(home);
  resolvedManager.store(made);
  return made;
}

QCoro::Task<ResolvedManagerProxy*> awaitResolvedManager(QDBusConnection bus) {
  // A named future: g++ 12 destroys a temporary inside a co_await expression twice.
  QFuture<ResolvedManagerProxy*> making =
      QtConcurrent::run(managerMaker(), makeResolvedManager, bus, QThread::currentThread());
  co_return co_await making;
}

// One call on resolved's manager, answered within the time limit; its error when it failed or
// timed out, else none.
template <typename... Parameters, typename... Arguments>
QCoro::Task<std::optional<QDBusError>> callResolved(
    QDBusPendingReply<> (ResolvedManagerProxy::*method)(Parameters...), Arguments... arguments) {
  const QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected())
    co_return QDBusError(QDBusError::Disconnected, QStringLiteral("no system bus"));
  ResolvedManagerProxy* manager = resolvedManager.load();
  if (!manager) {
    const std::optional<ResolvedManagerProxy*> made =
        co_await withTimeout(awaitResolvedManager(bus), std::chrono::milliseconds(kDbusTimeoutMs));
    if (!made)
      co_return QDBusError(QDBusError::NoReply, QStringLiteral("no answer from the system bus"));
    manager = *made;
  }
  const QDBusPendingReply<> reply = (manager->*method)(arguments...);
  co_await reply;
  if (reply.isError()) co_return reply.error();
  co_return std::nullopt;
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
  QByteArray content = file.readAll();
  // readAll returns what it got even on a read error, so the error is asked for separately;
  // otherwise a cut-off text would pass as the whole file.
  if (file.error() != QFileDevice::NoError)
    throw failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
  return content;
}

void writeAll(int fd, const QByteArray& content, const QString& path) {
  qsizetype written = 0;
  // write may take less than asked: of 100 bytes it may take 60, and the next round sends the 40
  // from offset 60.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure(QStringLiteral("cannot write %1: %2").arg(path, errnoText(errno)));
    written += n;
  }
  if (::fsync(fd) != 0 && errno != EINVAL)
    throw failure(QStringLiteral("cannot write %1: %2").arg(path, errnoText(errno)));
}

// Overwrites the file's content through the file itself: resolv.conf may be a bind mount (or held
// open by others), which a rename or unlink would break.
void writeInPlace(const QString& path, const QByteArray& content) {
  // O_TRUNC empties the file before the new text is in, so a failure after this point leaves it
  // empty or cut; apply() writes the old content back for that case.
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw failure(QStringLiteral("cannot write %1: %2").arg(path, errnoText(errno)));
  try {
    writeAll(fd, content, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0)
    throw failure(QStringLiteral("cannot write %1: %2").arg(path, errnoText(errno)));
}

void ensureStateDir(const QString& dir) {
  if (dir.isEmpty()) throw failure(QStringLiteral("no state folder for the resolv.conf backup"));
  const QFileInfo info(dir);
  if (info.isDir()) return;
  const QString parent = info.absolutePath();
  // Missing parents get the default mode, only the last folder 0700. EEXIST is accepted because
  // another process may have made the folder meanwhile; the isDir test then catches a plain file
  // of that name.
  if (!QDir().mkpath(parent) ||
      (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) ||
      !QFileInfo(dir).isDir())
    throw failure(QStringLiteral("cannot create the state folder %1").arg(dir));
  ::chmod(QFile::encodeName(dir).constData(), 0700);  // whatever the umask took away
}

// The backup, 0600, in the state folder: a whole new file or none (temporary file and rename).
void writeBackup(const DnsConfigurator::Paths& paths, const QByteArray& content) {
  ensureStateDir(paths.stateDir);
  const QString target = backupPath(paths);
  // mkostemp replaces the X's in this buffer with the name it chose. The file sits in the state
  // folder itself, since a rename works only within one file system.
  QByteArray temporary = QFile::encodeName(paths.stateDir + QStringLiteral("/.resolv.conf.XXXXXX"));
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0)
    throw failure(
        QStringLiteral("cannot write the backup in %1: %2").arg(paths.stateDir, errnoText(errno)));
  try {
    writeAll(fd, content, target);
    if (::close(fd) != 0)
      throw failure(QStringLiteral("cannot write %1: %2").arg(target, errnoText(errno)));
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.constData());
    throw;
  }
  if (::rename(temporary.constData(), QFile::encodeName(target).constData()) != 0) {
    // Saved first, as unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.constData());
    throw failure(QStringLiteral("cannot write %1: %2").arg(target, errnoText(error)));
  }
}

// Puts the backup back (unless someone else rewrote resolv.conf since) and removes it. False when
// the backup is still there because it could not be restored.
bool restoreBackup(const DnsConfigurator::Paths& paths) {
  const QString absent = absentMarkerPath(paths);
  if (QFileInfo::exists(absent)) {
    // There was no resolv.conf before the tunnel: the one it made goes, unless someone else's
    // file stands there now.
    QFile current(paths.resolvConf);
    if (current.open(QIODevice::ReadOnly) && current.read(kMarker.size()) == kMarker) {
      current.close();
      if (!QFile::remove(paths.resolvConf)) return false;
    }
    QFile::remove(absent);
  }
  const QString backup = backupPath(paths);
  if (!QFileInfo::exists(backup)) return true;
  try {
    const QByteArray original = readFile(backup);
    QByteArray current;
    try {
      current = readFile(paths.resolvConf);
    } catch (const std::exception&) {
      // Gone or unreadable: writing it back is all we can do.
      current = kMarker;
    }
    if (current.startsWith(kMarker)) writeInPlace(paths.resolvConf, original);
  } catch (const std::exception&) {
    return false;
  }
  QFile::remove(backup);
  return true;
}

// The file's lines for the tunnel's servers, keeping the machine's search and options lines and
// adding the tunnel's domains to the search list.
QByteArray resolvConfContent(const QByteArray& original, const DnsConfigurator::Request& request) {
  QByteArray content = kMarker;
  for (qsizetype i = 0; i < request.servers.size() && i < kMaxResolvConfServers; ++i)
    content += "nameserver " + request.servers[i].toString().toLatin1() + '\n';
  QList<QByteArray> search;
  QList<QByteArray> options;
  for (QByteArray line : original.split('\n')) {
    line = line.trimmed();
    const QList<QByteArray> words = line.simplified().split(' ');
    if (words.size() < 2) continue;
    if (words.first() == "search" || words.first() == "domain") {
      search = words.mid(1);  // the last of them counts, as for the resolver
    } else if (words.first() == "options") {
      options.append(line.simplified());
    }
  }
  for (const QString& domain : request.domains) {
    const QByteArray bytes = domain.toLatin1();
    if (!search.contains(bytes)) search.append(bytes);
  }
  if (!search.isEmpty()) content += "search " + search.join(' ') + '\n';
  for (const QByteArray& line : std::as_const(options)) content += line + '\n';
  return content;
}

}  // namespace

DnsConfigurator::DnsConfigurator(Paths paths, UndoJournal* journal)
    : _paths(std::move(paths)), _journal(journal) {}

QCoro::Task<QString> DnsConfigurator::method() const {
  const bool resolved = _paths.allowResolved && co_await resolvedAvailable();
  co_return resolved ? QStringLiteral("resolved") : QStringLiteral("resolv.conf");
}

QCoro::Task<void> DnsConfigurator::apply(Request request) {
  if (request.servers.isEmpty()) throw failure(QStringLiteral("no DNS server to set"));
  for (const QString& domain : std::as_const(request.domains)) {
    // Also keeps anything but a domain (a line break above all) out of resolv.conf.
    if (!validHostName(domain))
      throw failure(QStringLiteral("\"%1\" is not a domain name").arg(domain));
  }
  const Mode mode =
      co_await method() == QLatin1String("resolved") ? Mode::resolved : Mode::resolvConf;
  if (_mode != Mode::none &&
      (_mode != mode || (mode == Mode::resolved && _interfaceIndex != request.interfaceIndex)))
    co_await revert();
  if (mode == Mode::resolved) {
    co_await _applyResolved(std::move(request));
  } else {
    _applyResolvConf(request);
  }
}

QCoro::Task<void> DnsConfigurator::_applyResolved(Request request) {
  registerTypes();
  const int index = request.interfaceIndex;
  QList<resolve1::Address> dns;
  for (const IpAddress& address : std::as_const(request.servers)) {
    dns.append(
        {address.isV4() ? AF_INET : AF_INET6,
         QByteArray(reinterpret_cast<const char*>(address.bytes().data()), address.bits() / 8)});
  }
  // Every query through the tunnel in a full tunnel; else its domains, and all the rest only
  // when the server named none.
  QList<resolve1::Domain> domains;
  if (request.allDomains) domains.append({QStringLiteral("~."), true});
  for (const QString& domain : std::as_const(request.domains)) domains.append({domain, false});
  const bool defaultRoute = request.allDomains || request.domains.isEmpty();
  if (_journal && !_journalEntry)
    _journalEntry = _journal->record(QString::fromLatin1("dns"),
                                     QJsonObject{{QString::fromLatin1("resolvedLink"), index}});
  _mode = Mode::resolved;
  _interfaceIndex = index;
  QString step = QStringLiteral("the DNS servers");
  std::optional<QDBusError> error =
      co_await callResolved(&ResolvedManagerProxy::SetLinkDNS, index, dns);
  if (!error) {
    step = QStringLiteral("the routing domains");
    error = co_await callResolved(&ResolvedManagerProxy::SetLinkDomains, index, domains);
  }
  if (!error) {
    step = QStringLiteral("the default route");
    error = co_await callResolved(&ResolvedManagerProxy::SetLinkDefaultRoute, index, defaultRoute);
    // Older resolved versions lack it; "~." routes everything there as well.
    if (error && error->name() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
      error.reset();
  }
  if (!error) co_return;
  const QString reason = QStringLiteral("systemd-resolved refused %1 for interface %2: %3 (%4)")
                             .arg(step)
                             .arg(index)
                             .arg(error->message(), error->name());
  co_await revert();
  throw failure(reason);
}

void DnsConfigurator::_applyResolvConf(const Request& request) {
  const bool exists = QFileInfo::exists(_paths.resolvConf);
  const QByteArray current = exists ? readFile(_paths.resolvConf) : QByteArray();
  // Keep the first backup: the file is ours after it. A file that is not ours is newer, though.
  const bool hadBackup = QFileInfo::exists(backupPath(_paths));
  const bool hadAbsentMarker = QFileInfo::exists(absentMarkerPath(_paths));
  if (_journal && !_journalEntry)
    _journalEntry = _journal->record(QStringLiteral("dns"),
                                     {{QStringLiteral("resolvConf"), _paths.resolvConf}});
  try {
    if (!exists) {
      // Nothing to back up: a marker says the file goes again with the tunnel.
      ensureStateDir(_paths.stateDir);
      writeInPlace(absentMarkerPath(_paths), QByteArray());
    } else if (!current.startsWith(kMarker) || (!hadBackup && !hadAbsentMarker)) {
      writeBackup(_paths, current);
    }
  } catch (...) {
    if (_mode == Mode::none) _forgetJournalEntry();
    throw;
  }
  const QByteArray original =
      current.startsWith(kMarker) && hadBackup ? readFile(backupPath(_paths)) : current;
  try {
    writeInPlace(_paths.resolvConf, resolvConfContent(original, request));
  } catch (const std::exception&) {
    // The truncate may have happened: put the old state back.
    try {
      if (exists) {
        writeInPlace(_paths.resolvConf, current);
        if (!hadBackup) QFile::remove(backupPath(_paths));
      } else {
        QFile::remove(_paths.resolvConf);
        QFile::remove(absentMarkerPath(_paths));
      }
    } catch (const std::exception&) {
    }
    if (_mode == Mode::none) _forgetJournalEntry();
    throw;
  }
  _mode = Mode::resolvConf;
  _interfaceIndex = request.interfaceIndex;
}

QCoro::Task<void> DnsConfigurator::revert() {
  const Mode mode = std::exchange(_mode, Mode::none);
  const int index = std::exchange(_interfaceIndex, 0);
  try {
    if (mode == Mode::resolved) {
      co_await callResolved(&ResolvedManagerProxy::RevertLink, index);
    } else if (mode == Mode::resolvConf) {
      restoreBackup(_paths);
    }
  } catch (...) {
  }
  if (mode != Mode::none) _forgetJournalEntry();
}

void DnsConfigurator::_forgetJournalEntry() {
  if (_journal && _journalEntry) _journal->forget(_journalEntry);
  _journalEntry = 0;
}

QCoro::Task<void> DnsConfigurator::undo(Paths paths, QJsonObject data) {
  try {
    if (data.contains(QStringLiteral("resolvedLink"))) {
      const int index = data.value(QStringLiteral("resolvedLink")).toInt();
      co_await callResolved(&ResolvedManagerProxy::RevertLink, index);
    } else {
      restoreBackup(paths);
    }
  } catch (...) {
  }
}

void DnsConfigurator::cleanupLeftovers(const Paths& paths) {
  try {
    restoreBackup(paths);
  } catch (...) {
  }
}
