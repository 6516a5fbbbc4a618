#include "engine/linux/wireguard_go.h"

#include "engine/linux/interface_name.h"

#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int kExchangeTimeoutMs = 5000;
// wireguard-go opens its control socket a few milliseconds after it starts: a coarser look adds
// most of a poll to every connect.
constexpr auto kSocketPoll = 1ms;
constexpr int kTermWaitMs = 3000;
constexpr int kKillWaitMs = 2000;
constexpr qsizetype kMaxAnswer = 1 << 20;

std::runtime_error failure(const QString& text) {
  return std::runtime_error(text.toStdString());
}

QString errnoText(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

// A connected, non-blocking stream socket to the UAPI socket, or -1 with errno set.
int connectUnix(const QByteArray& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= qsizetype(sizeof(address.sun_path))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A unix socket connects at once or fails; EAGAIN (full backlog) counts as not answering.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool socketAnswers(const QByteArray& path) {
  const int fd = connectUnix(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The process's own words on why it stopped: wireguard-go logs its errors on stdout as
// "ERROR: (name) date time text" and prints a boxed banner on stderr, which says nothing useful.
QString processReason(QProcess& process) {
  const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
  const QString err = QString::fromLocal8Bit(process.readAllStandardError());
  QStringList errors;
  QStringList others;
  for (const QString& text : {out, err}) {
    for (QString line : text.split(QLatin1Char('\n'))) {
      line = line.trimmed();
      if (line.isEmpty()) continue;
      if (line.contains(QChar(0x2502)) || line.contains(QChar(0x250c)) ||
          line.contains(QChar(0x2514)))
        continue;
      if (line.startsWith(QLatin1String("ERROR: "))) {
        line = line.mid(7);
        // Drop "(name) YYYY/MM/DD HH:MM:SS ".
        if (line.startsWith(QLatin1Char('('))) {
          const qsizetype close = line.indexOf(QLatin1String(") "));
          if (close > 0) line = line.mid(close + 2);
        }
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.size() > 2 && words[0].count(QLatin1Char('/')) == 2 &&
            words[1].count(QLatin1Char(':')) == 2)
          line = words.mid(2).join(QLatin1Char(' '));
        errors.append(line);
      } else {
        others.append(line);
      }
    }
  }
  QString reason = (errors.isEmpty() ? others : errors).join(QLatin1String("; "));
  if (reason.size() > 400) reason = reason.left(400) + QStringLiteral("...");
  return reason;
}

// SIGTERM lets wireguard-go remove its interface and socket; SIGKILL if it does not end. Blocks:
// only for a device destroyed without close().
void stopProcess(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (process.waitForFinished(kTermWaitMs)) return;
  process.kill();
  process.waitForFinished(kKillWaitMs);
}

std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
  return std::chrono::milliseconds(qMax<qint64>(0, deadline.remainingTime()));
}

// Waits for the process's next change of state, or its destruction, at most `limit`. (QCoro's
// waitForStarted waits for `started` alone, so a program that cannot run would hold it to the
// limit; stateChanged tells that too.)
QCoro::Task<void> nextStateChange(QPointer<QProcess> process, std::chrono::milliseconds limit) {
  if (!process) co_return;
  // One timer ends the wait: at the limit, or at once when something happened.
  QTimer wake;
  wake.setSingleShot(true);
  const auto now = [&wake] { wake.start(0); };
  QObject::connect(process.data(), &QProcess::stateChanged, &wake, now);
  QObject::connect(process.data(), &QObject::destroyed, &wake, now);
  wake.start(limit);
  co_await wake;
}

// Waits until the process has ended or is gone, at most until the deadline.
QCoro::Task<void> ended(QPointer<QProcess> process, QDeadlineTimer deadline) {
  while (process && process->state() != QProcess::NotRunning && !deadline.hasExpired())
    co_await nextStateChange(process, remaining(deadline));
}

// stopProcess without blocking. The process may be gone (its owner destroyed) when this returns.
QCoro::Task<void> stopProcessAsync(QPointer<QProcess> process) {
  if (!process || process->state() == QProcess::NotRunning) co_return;
  process->terminate();
  co_await ended(process, QDeadlineTimer(kTermWaitMs));
  if (!process || process->state() == QProcess::NotRunning) co_return;
  process->kill();
  co_await ended(process, QDeadlineTimer(kKillWaitMs));
}

// After our process ended: a socket file nobody listens on is its leftover (it was killed).
void removeStaleSocket(const QByteArray& path) {
  if (QFileInfo::exists(QFile::decodeName(path)) && !socketAnswers(path))
    ::unlink(path.constData());
}

// Removes an interface by name through netlink; false when there was none or it could not be
// removed (the caller only tidies up, so the reason does not matter).
bool deleteInterface(const QString& name) {
  if (::if_nametoindex(QFile::encodeName(name).constData()) == 0) return false;
  try {
    RtNetlink netlink;
    return netlink.deleteLink(name);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

WireGuardGoDevice::WireGuardGoDevice(QString name) : WireGuardDevice(std::move(name)) {}

QString WireGuardGoDevice::socketPath(const QString& name) {
  return QStringLiteral("/var/run/wireguard/%1.sock").arg(name);
}

QCoro::Task<std::unique_ptr<WireGuardGoDevice>> WireGuardGoDevice::start(QString name,
                                                                         int timeoutMs,
                                                                         QString program) {
  if (!validTunnelInterfaceName(name))
    throw failure(QStringLiteral("\"%1\" is not a valid interface name").arg(name));
  const QByteArray path = QFile::encodeName(socketPath(name));

  // Another wireguard-go of that name would answer our probes while ours fails to start.
  if (socketAnswers(path))
    throw failure(
        QStringLiteral("the interface %1 is already run by another wireguard-go").arg(name));
  if (QFileInfo::exists(QFile::decodeName(path))) {
    // The socket of a killed run: its interface, if any is left, is a leftover too.
    ::unlink(path.constData());
    deleteInterface(name);
  }

  auto process = std::make_unique<QProcess>();
  process->setProgram(program);
  process->setArguments({QStringLiteral("-f"), name});
  process->setStandardInputFile(QProcess::nullDevice());
  const pid_t parent = ::getpid();
  // wireguard-go must not outlive the engine. The signal comes when the thread that started it
  // ends, so start() belongs on a thread that lives as long as the device.
  process->setChildProcessModifier([parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::raise(SIGTERM);  // the engine died before prctl took effect
  });
  const QDeadlineTimer deadline(timeoutMs);
  const QPointer<QProcess> watched(process.get());
  process->start();
  while (process->state() == QProcess::Starting && !deadline.hasExpired())
    co_await nextStateChange(watched, remaining(deadline));
  if (process->state() != QProcess::Running) {
    const bool missing =
        process->error() == QProcess::FailedToStart &&
        (program.contains(QLatin1Char('/')) ? !QFileInfo(program).isFile()
                                            : QStandardPaths::findExecutable(program).isEmpty());
    const QString why = process->errorString();
    co_await stopProcessAsync(watched);
    if (missing)
      throw failure(QStringLiteral("wireguard-go is not installed (no program \"%1\"); install the "
                                   "wireguard-go package")
                        .arg(program));
    throw failure(QStringLiteral("wireguard-go could not be started: %1").arg(why));
  }

  while (!socketAnswers(path)) {
    if (process->state() == QProcess::NotRunning) {
      const QString reason = processReason(*process);
      const QString status = process->exitStatus() == QProcess::CrashExit
                                 ? QStringLiteral("was killed")
                                 : QStringLiteral("exited with code %1").arg(process->exitCode());
      removeStaleSocket(path);
      throw failure(
          QStringLiteral("wireguard-go for %1 %2%3")
              .arg(name, status, reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
    }
    if (deadline.hasExpired()) {
      co_await stopProcessAsync(watched);
      removeStaleSocket(path);
      throw failure(
          QStringLiteral("wireguard-go for %1 did not open its control socket within %2 ms")
              .arg(name)
              .arg(timeoutMs));
    }
    co_await QCoro::sleepFor(kSocketPoll);
  }

  // From here on nobody reads the output: drain it so that the pipes never fill up and
  // block wireguard-go.
  QProcess* raw = process.get();
  QObject::connect(raw, &QProcess::readyReadStandardOutput, raw,
                   [raw] { raw->readAllStandardOutput(); });
  QObject::connect(raw, &QProcess::readyReadStandardError, raw,
                   [raw] { raw->readAllStandardError(); });
  raw->readAllStandardOutput();
  raw->readAllStandardError();

  std::unique_ptr<WireGuardGoDevice> device(new WireGuardGoDevice(name));
  device->_process = std::move(process);
  co_return device;
}

WireGuardGoDevice::~WireGuardGoDevice() {
  if (!_process) return;  // closed
  stopProcess(*_process);
  _removeLeftovers();
}

QCoro::Task<void> WireGuardGoDevice::close() {
  const QPointer<QProcess> process(_process.get());
  if (!process) co_return;
  co_await stopProcessAsync(process);
  // Destroyed meanwhile: the destructor did the rest, and `this` is gone.
  if (!process) co_return;
  _removeLeftovers();
  _process.reset();
}

void WireGuardGoDevice::_removeLeftovers() {
  const QByteArray path = QFile::encodeName(socketPath(name()));
  // A socket that answers now belongs to a wireguard-go started after ours died: so does the name.
  if (socketAnswers(path)) return;
  if (QFileInfo::exists(QFile::decodeName(path))) ::unlink(path.constData());
  // wireguard-go removes its interface on exit, and a killed one loses it with its tun file; a
  // persistent tun it attached to would stay, though.
  deleteInterface(name());
}

qint64 WireGuardGoDevice::processId() const {
  return _process ? _process->processId() : 0;
}

QList<QByteArray> WireGuardGoDevice::_exchange(const QByteArray& request) {
  const auto notAnswering = [this](const QString& what) {
    QString text = QStringLiteral("wireguard-go for %1 does not answer (%2)").arg(name(), what);
    if (_process && _process->state() == QProcess::NotRunning)
      text += QStringLiteral("; it is no longer running");
    return failure(text);
  };
  Fd socket(connectUnix(QFile::encodeName(socketPath(name()))));
  if (socket.get() < 0) throw notAnswering(errnoText(errno));

  const QDeadlineTimer deadline(kExchangeTimeoutMs);
  const auto waitFor = [&](short events) {
    pollfd entry{socket.get(), events, 0};
    for (;;) {
      const int ready = ::poll(&entry, 1, int(qMax<qint64>(0, deadline.remainingTime())));
      if (ready > 0) return;
      if (ready == 0) throw notAnswering(QStringLiteral("timed out"));
      if (errno != EINTR) throw notAnswering(errnoText(errno));
    }
  };

  qsizetype written = 0;
  while (written < request.size()) {
    const ssize_t n = ::send(socket.get(), request.constData() + written,
                             size_t(request.size() - written), MSG_NOSIGNAL);
    if (n > 0) {
      written += n;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      waitFor(POLLOUT);
    } else {
      throw notAnswering(errnoText(errno));
    }
  }

  // The answer ends with an empty line; wireguard-go then waits for the next request.
  QByteArray answer;
  char buffer[4096];
  while (!answer.contains("\n\n")) {
    const ssize_t n = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (n > 0) {
      answer.append(buffer, n);
      if (answer.size() > kMaxAnswer) throw notAnswering(QStringLiteral("answer too long"));
    } else if (n == 0) {
      throw notAnswering(QStringLiteral("connection closed"));
    } else if (errno == EAGAIN || errno == EINTR) {
      waitFor(POLLIN);
    } else {
      throw notAnswering(errnoText(errno));
    }
  }
  answer.truncate(answer.indexOf("\n\n") + 1);

  QList<QByteArray> lines = answer.split('\n');
  std::memset(answer.data(), 0, size_t(answer.size()));  // a "get" answer holds the private key
  lines.removeLast();                                    // after the final newline
  std::optional<int> error;
  for (const QByteArray& line : lines) {
    if (line.startsWith("errno=")) {
      bool ok = false;
      const int value = line.mid(6).toInt(&ok);
      error = ok ? value : -1;
    }
  }
  if (!error) throw notAnswering(QStringLiteral("no status in the answer"));
  if (*error != 0)
    throw failure(QStringLiteral("wireguard-go for %1 refused the request (errno %2: %3)")
                      .arg(name())
                      .arg(*error)
                      .arg(*error > 0 ? errnoText(*error) : QStringLiteral("unknown")));
  return lines;
}

void WireGuardGoDevice::configure(const WireGuardSettings& settings) {
  if (settings.privateKey.size() != 32)
    throw failure(QStringLiteral("the private key for %1 is not 32 bytes long").arg(name()));
  if (settings.peerPublicKey.size() != 32)
    throw failure(QStringLiteral("the peer's public key for %1 is not 32 bytes long").arg(name()));
  if (settings.persistentKeepalive < 0 || settings.persistentKeepalive > 65535)
    throw failure(QStringLiteral("the keepalive interval %1 is out of range")
                      .arg(settings.persistentKeepalive));
  for (const IpPrefix& prefix : settings.allowedIps) {
    if (prefix.address.isNull() || prefix.length < 0 || prefix.length > prefix.address.bits())
      throw failure(QStringLiteral("an allowed IP of %1 is not an address block").arg(name()));
  }

  QByteArray request;
  request.reserve(512);
  request.append("set=1\nprivate_key=");
  request.append(settings.privateKey.toHex());
  // Always sent, so that a mark of an earlier configuration goes when this one has none.
  request.append("\nfwmark=");
  request.append(QByteArray::number(settings.fwmark));
  request.append("\nreplace_peers=true\npublic_key=");
  request.append(settings.peerPublicKey.toHex());
  request.append('\n');
  if (!settings.endpointAddress.isNull()) {
    const QByteArray address = settings.endpointAddress.toString().toLatin1();
    request.append("endpoint=");
    request.append(settings.endpointAddress.isV6() ? '[' + address + ']' : address);
    request.append(':');
    request.append(QByteArray::number(settings.endpointPort));
    request.append('\n');
  }
  request.append("persistent_keepalive_interval=");
  request.append(QByteArray::number(settings.persistentKeepalive));
  request.append("\nreplace_allowed_ips=true\n");
  for (const IpPrefix& prefix : settings.allowedIps) {
    request.append("allowed_ip=");
    request.append(prefix.network().toString().toLatin1());
    request.append('\n');
  }
  request.append('\n');

  // The request holds the private key: wipe it whatever happens.
  struct Wipe {
    QByteArray& bytes;
    ~Wipe() { std::memset(bytes.data(), 0, size_t(bytes.size())); }
  } wipe{request};
  _exchange(request);
}

WireGuardPeerStatistics WireGuardGoDevice::peerStatistics() {
  QList<QByteArray> lines = _exchange(QByteArrayLiteral("get=1\n\n"));
  WireGuardPeerStatistics statistics;
  const auto value = [](const QByteArray& line, const char* key) -> std::optional<QByteArray> {
    if (!line.startsWith(key)) return std::nullopt;
    return line.mid(qsizetype(std::strlen(key)));
  };
  for (QByteArray& line : lines) {
    if (const auto seconds = value(line, "last_handshake_time_sec="))
      statistics.lastHandshake = qMax(statistics.lastHandshake, seconds->toLongLong());
    if (const auto bytes = value(line, "rx_bytes=")) statistics.rxBytes += bytes->toULongLong();
    if (const auto bytes = value(line, "tx_bytes=")) statistics.txBytes += bytes->toULongLong();
    if (line.startsWith("private_key=")) std::memset(line.data(), 0, size_t(line.size()));
  }
  return statistics;
}
