/*
 * Directs the machine's name lookups to the tunnel's servers and undoes it again. apply() asks
 * method() which way is open, first reverts an earlier apply made another way or for another link,
 * then either calls resolved or backs up and rewrites resolv.conf; _mode records what revert() has
 * to undo. The backup file and the marker line carry the state across a crash: the backup says
 * that there is something to restore, the marker whether the present file is still this engine's
 * to replace.
 */
#include "engine/linux/dns_config.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/linux/ipv4.h"

// systemd-resolved's D-Bus types: a(iay) for SetLinkDNS, a(sb) for SetLinkDomains.
namespace resolve1 {

struct Address {
  qint32 family = AF_INET;
  QByteArray bytes;  // 4 bytes, network order
};

struct Domain {
  QString name;
  bool routingOnly = false;
};

// qDBusRegisterMetaType derives the D-Bus signature from what this operator writes, so the order
// and types of the fields must stay (iay).
QDBusArgument& operator<<(QDBusArgument& argument, const Address& address) {
  argument.beginStructure();
  argument << address.family << address.bytes;
  argument.endStructure();
  return argument;
}

// Registration needs both directions, though the code here only sends these types.
const QDBusArgument& operator>>(const QDBusArgument& argument, Address& address) {
  argument.beginStructure();
  argument >> address.family >> address.bytes;
  argument.endStructure();
  return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const Domain& domain) {
  argument.beginStructure();
  argument << domain.name << domain.routingOnly;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Domain& domain) {
  argument.beginStructure();
  argument >> domain.name >> domain.routingOnly;
  argument.endStructure();
  return argument;
}

}  // namespace resolve1

Q_DECLARE_METATYPE(resolve1::Address)
Q_DECLARE_METATYPE(resolve1::Domain)

namespace {

const QString kService = QStringLiteral("org.freedesktop.resolve1");
const QString kPath = QStringLiteral("/org/freedesktop/resolve1");
const QString kManager = QStringLiteral("org.freedesktop.resolve1.Manager");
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

bool resolvedAvailable() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  QDBusConnectionInterface* bus_interface = bus.interface();
  if (!bus_interface) return false;
  // Only a resolver that owns its bus name now counts; one that the bus could start on demand does
  // not. An invalid reply counts as absent, which leads to the resolv.conf way.
  const QDBusReply<bool> registered = bus_interface->isServiceRegistered(kService);
  return registered.isValid() && registered.value();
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

// One blocking call on resolved's manager; the error reply when it fails, else none.
std::optional<QDBusMessage> callResolved(const QString& method, const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kManager, method);
  message.setArguments(arguments);
  // Holds the calling thread for up to 5 s; a timeout also comes back as an error message.
  const QDBusMessage reply =
      QDBusConnection::systemBus().call(message, QDBus::Block, kDbusTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) return reply;
  return std::nullopt;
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
    // Without the marker the file was rewritten by something else and stays; the backup is
    // outdated then and is deleted below all the same.
    if (current.startsWith(kMarker)) writeInPlace(paths.resolvConf, original);
  } catch (const std::exception&) {
    // The backup is kept, so a later cleanupLeftovers can try again.
    return false;
  }
  QFile::remove(backup);
  return true;
}

}  // namespace

DnsConfigurator::DnsConfigurator(Paths paths) : _paths(std::move(paths)) {}

QString DnsConfigurator::method() const {
  // Asked afresh on each call, so the answer can change between two applies when resolved starts
  // or stops.
  return _paths.allowResolved && resolvedAvailable() ? QStringLiteral("resolved")
                                                     : QStringLiteral("resolv.conf");
}

void DnsConfigurator::apply(int interfaceIndex, const QStringList& servers, bool allDomains) {
  // All servers are parsed before anything is touched, so one bad text leaves the machine's DNS as
  // it was.
  QList<quint32> addresses;
  for (const QString& server : servers) {
    const auto address = parseIpv4(server);
    // Also keeps anything but an address (a line break above all) out of resolv.conf.
    if (!address) throw failure(QStringLiteral("\"%1\" is not an IPv4 address").arg(server));
    addresses.append(*address);
  }
  if (addresses.isEmpty()) throw failure(QStringLiteral("no DNS server to set"));

  const Mode mode = method() == QLatin1String("resolved") ? Mode::resolved : Mode::resolvConf;
  // A repeated resolved apply on the same link needs no revert, because the calls replace the
  // link's settings. resolv.conf is not tied to a link, so the index does not matter there.
  if (_mode != Mode::none &&
      (_mode != mode || (mode == Mode::resolved && _interfaceIndex != interfaceIndex)))
    revert();

  if (mode == Mode::resolved) {
    registerTypes();
    QList<resolve1::Address> dns;
    for (const quint32 address : addresses) {
      const quint32 network = htonl(address);
      dns.append({AF_INET, QByteArray(reinterpret_cast<const char*>(&network), 4)});
    }
    // Sent even when empty, which clears the domains an earlier apply set on the link.
    QList<resolve1::Domain> domains;
    if (allDomains) domains.append({QStringLiteral("~."), true});
    const auto fail = [&](const QString& step, const QDBusMessage& error) {
      // On a first apply the link is reset, so that no half-made setup stays. On a later one _mode
      // still says resolved, and revert() remains able to undo it.
      if (_mode == Mode::none) callResolved(QStringLiteral("RevertLink"), {interfaceIndex});
      return failure(QStringLiteral("systemd-resolved refused %1 for interface %2: %3 (%4)")
                         .arg(step)
                         .arg(interfaceIndex)
                         .arg(error.errorMessage(), error.errorName()));
    };
    if (auto error =
            callResolved(QStringLiteral("SetLinkDNS"), {interfaceIndex, QVariant::fromValue(dns)}))
      throw fail(QStringLiteral("the DNS servers"), *error);
    if (auto error = callResolved(QStringLiteral("SetLinkDomains"),
                                  {interfaceIndex, QVariant::fromValue(domains)}))
      throw fail(QStringLiteral("the routing domains"), *error);
    // Older resolved versions lack SetLinkDefaultRoute; "~." routes everything there as well.
    if (auto error =
            callResolved(QStringLiteral("SetLinkDefaultRoute"), {interfaceIndex, allDomains});
        error && error->errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
      throw fail(QStringLiteral("the default route"), *error);
    _mode = Mode::resolved;
    _interfaceIndex = interfaceIndex;
    return;
  }

  // Read first: a missing or unreadable resolv.conf fails the apply before a backup or a write.
  const QByteArray current = readFile(_paths.resolvConf);
  // Keep the first backup: the file is ours after it. A file that is not ours is newer, though.
  const bool hadBackup = QFileInfo::exists(backupPath(_paths));
  // Example: at the first apply there is no backup, so the file is saved; at the second the marker
  // is there, so the backup stays. If another program rewrote the file in between, the marker is
  // gone and the newer text replaces the backup.
  if (!hadBackup || !current.startsWith(kMarker)) writeBackup(_paths, current);
  // The marker has to come first, since startsWith tests for it. Of four servers the first three
  // are written.
  QByteArray content = kMarker;
  for (qsizetype i = 0; i < addresses.size() && i < kMaxResolvConfServers; ++i)
    content += "nameserver " + ipv4Text(addresses[i]).toLatin1() + '\n';
  try {
    writeInPlace(_paths.resolvConf, content);
  } catch (const std::exception&) {
    // The truncate may have happened: put the old content back.
    try {
      writeInPlace(_paths.resolvConf, current);
      // With the old file back, a backup made by this call has no purpose; one that existed before
      // stays. If the old content cannot be written, the backup stays too, for a later
      // cleanupLeftovers.
      if (!hadBackup) QFile::remove(backupPath(_paths));
    } catch (const std::exception&) {
    }
    throw;
  }
  _mode = Mode::resolvConf;
  _interfaceIndex = interfaceIndex;
}

void DnsConfigurator::revert() {
  try {
    if (_mode == Mode::resolved) {
      // An error reply is ignored: the link may be gone already, and its settings with it.
      callResolved(QStringLiteral("RevertLink"), {_interfaceIndex});
    } else if (_mode == Mode::resolvConf) {
      restoreBackup(_paths);
    }
  } catch (...) {
  }
  _mode = Mode::none;
  _interfaceIndex = 0;
}

void DnsConfigurator::cleanupLeftovers(const Paths& paths) {
  try {
    restoreBackup(paths);
  } catch (...) {
  }
}
