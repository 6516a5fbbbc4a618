// How long one WireGuard tunnel takes to come up and to go away, brought up three ways in the
// network namespaces of tests/support/netns_rig.h (root only), with the same keys, endpoint
// (192.0.2.1:51820), address (10.77.0.10/32), MTU, keepalive and routes (10.77.0.0/16,
// 192.168.77.0/24):
//   engine    varrowmede-engined in the client namespace, driven over its socket: "connect";
//             "connected" is its pushed status event or a getStatus answer (asked every 5 ms),
//             whichever comes first; tear-down is "disconnect" until "disconnected";
//   cli       `varrowmede-cli connect --protocol wireguard` against the demo service (whose
//             WireGuard node is the server namespace's peer) and the same engine; "connected" is
//             its {"event":"connected"} line, timed as it is read; tear-down is SIGINT until it
//             has exited. It signs in once, before the rounds;
//   wg-quick  `wg-quick up CONFIG` with wireguard-go as its userspace implementation; "connected"
//             is its exit; tear-down is `wg-quick down CONFIG` until it has exited.
// The first packet through: from the start of each command a thread of this program sends a
// small datagram every millisecond to a UDP echo on 192.168.77.1 in the server namespace, which
// answers only the tunnel's block (10.77.0.0/16): the first echo of the round is the time. The
// engine and the CLI are processes of their own, and this program's thread only waits meanwhile,
// so that the measuring does not hold up the command.
// Each round takes the three ways in turn (the first way rotating), after one warm-up round that
// is not counted and that checks the routes and that each way leaves the client namespace as it
// found it. The summary gives min / median / max of each figure, the CLI's "connected" after its
// first packet, and the ratios of the first-packet medians against wg-quick.
// Usage: connect_bench [ROUNDS]   (default 10; run by bench/connect_vs_wg_quick.sh)
// Everything it starts lives in the two namespaces, each long-lived process in a process group of
// its own (a Ctrl+C reaches only this program, which then ends them in order), and is ended by
// its process id before the namespaces are removed, also after a failure or an interrupt
// (SIGINT, SIGTERM, SIGHUP). The keys go to the engine over its socket, to wg-quick and the demo
// in owner-only files of an owner-only folder that is removed at the end; the sign-in password
// and the keyring's unlock password go on standard input. None of them is printed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/common/async.h"
#include "core/services/local_socket_transport.h"
#include "support/netns_rig.h"
#include "test_util.h"

namespace {

constexpr quint16 kEchoPort = 7;
constexpr qint64 kProbeIntervalNs = 1000000;  // 1 ms
constexpr quint32 kProbeMagic = 0x766d6362u;
constexpr quint32 kTunnelBlock = 0x0a4d0000u;  // 10.77.0.0
constexpr quint32 kTunnelMask = 0xffff0000u;   // /16
constexpr int kTickMs = 5;
constexpr int kStatusPollMs = 5;
constexpr int kRoundLimitMs = 20000;
constexpr int kStartLimitMs = 15000;
constexpr int kStopLimitMs = 10000;
constexpr int kSettleMs = 300;
constexpr int kTunnelMtu = 1380;  // what the demo's network configuration and the engine use
constexpr int kKeepaliveS = 25;   // what the engine sets
constexpr char kTunnelAddress[] = "10.77.0.10/32";
constexpr char kTunnelDns[] = "10.77.0.1";
constexpr char kRouteService[] = "10.77.0.0/16";
constexpr char kRouteHidden[] = "192.168.77.0/24";
// The demo's own default account.
constexpr char kDemoUser[] = "demo";
constexpr char kDemoPassword[] = "demo-pass";

volatile sig_atomic_t interrupted = 0;

void onSignal(int) {
  interrupted = 1;
}

struct Failure : std::runtime_error {
  explicit Failure(const QString& text) : std::runtime_error(text.toStdString()) {}
};

void checkInterrupted() {
  if (interrupted) throw Failure(QStringLiteral("interrupted"));
}

// One clock for every thread: the command's start, the first echo, the lines read.
qint64 nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double msBetween(qint64 from, qint64 to) {
  return double(to - from) / 1e6;
}

// Runs the event loop until done() holds; false when limitMs passed first. Whatever is timed is
// timed where it happens (a slot, the probe's thread), not here.
bool waitUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer timer;
  timer.start();
  QEventLoop loop;
  QTimer tick;
  tick.setInterval(kTickMs);
  QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
  tick.start();
  while (!done()) {
    checkInterrupted();
    if (timer.elapsed() > limitMs) return false;
    loop.exec();
  }
  return true;
}

void pause(int ms) {
  waitUntil([] { return false; }, ms);
}

// A Ctrl+C in the terminal goes to the whole foreground process group: children in groups of
// their own hear of it only from this program, in the order its clean-up takes.
void ownGroup(QProcess& process) {
  process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

// Ends a process of ours by its id: the signal given, then SIGKILL when it does not go. Never
// throws: it runs during clean-up too.
void stop(QProcess& process, int signal = SIGTERM) {
  if (process.state() == QProcess::NotRunning) return;
  ::kill(static_cast<pid_t>(process.processId()), signal);
  if (process.waitForFinished(kStopLimitMs)) return;
  process.kill();
  process.waitForFinished(kStopLimitMs);
}

// A file only its owner may read or write, made anew with this content (empty for a log).
QString privateFile(const QString& path, const QByteArray& content = {}) {
  const QByteArray name = QFile::encodeName(path);
  ::unlink(name.constData());
  const int fd =
      ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw Failure(QStringLiteral("cannot write %1").arg(path));
  const bool written = content.isEmpty() ||
                       ::write(fd, content.constData(), size_t(content.size())) == content.size();
  ::close(fd);
  if (!written) throw Failure(QStringLiteral("cannot write %1").arg(path));
  return path;
}

// The last lines of a log file, with the secrets masked should any be there.
QString fileTail(const QString& path, const QList<QByteArray>& secrets = {}) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray text = file.readAll().trimmed();
  for (const QByteArray& secret : secrets) {
    if (!secret.isEmpty()) text.replace(secret, "[masked]");
  }
  const QList<QByteArray> lines = text.split('\n');
  return QString::fromLocal8Bit(lines.mid(std::max<qsizetype>(0, lines.size() - 15)).join('\n'));
}

bool interfaceExists(const QString& name) {
  return ::if_nametoindex(name.toLatin1().constData()) != 0;
}

// After a tear-down, not timed: the next way starts from a namespace without this interface.
void waitInterfaceGone(const QString& name) {
  if (!waitUntil([&name] { return !interfaceExists(name); }, kStopLimitMs))
    throw Failure(QStringLiteral("the interface %1 is still there after its tear-down").arg(name));
}

struct Summary {
  double min = 0;
  double median = 0;
  double max = 0;
};

Summary summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  Summary summary;
  if (values.empty()) return summary;
  const size_t n = values.size();
  summary.min = values.front();
  summary.max = values.back();
  summary.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return summary;
}

void printSummary(const char* name, const std::vector<double>& values) {
  const Summary s = summarize(values);
  std::printf("%s: min %.1f ms, median %.1f ms, max %.1f ms\n", name, s.min, s.median, s.max);
}

struct Probe {
  quint32 magic;
  quint32 round;
  quint32 sequence;
};

// The echo behind the server: a thread of this program in the server namespace, on the hidden
// address, answering only datagrams from the tunnel's block. What comes over the veth without a
// tunnel (the same address is routed there too) gets nothing back.
class UdpEcho {
 public:
  ~UdpEcho() { stop(); }

  void start(const QString& namespacePath) {
    const int nsFd = ::open(QFile::encodeName(namespacePath).constData(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) throw Failure(QStringLiteral("cannot open %1").arg(namespacePath));
    std::atomic<int> ready{0};
    _thread = std::thread([this, nsFd, &ready] { serve(nsFd, ready); });
    while (ready == 0) std::this_thread::yield();
    ::close(nsFd);
    if (ready < 0) {
      stop();
      throw Failure(QStringLiteral("the UDP echo could not start in the server namespace"));
    }
  }

  void stop() {
    _stopping = true;
    if (_thread.joinable()) _thread.join();
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

 private:
  void serve(int nsFd, std::atomic<int>& ready) {
    if (::setns(nsFd, CLONE_NEWNET) != 0) {
      ready = -1;
      return;
    }
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kEchoPort);
    ::inet_pton(AF_INET, netns::kHiddenAddress, &address.sin_addr);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ready = -1;
      return;
    }
    ready = 1;
    char buffer[512];
    while (!_stopping) {
      pollfd wait{_fd, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const ssize_t got = ::recvfrom(_fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&peer), &size);
      if (got <= 0 || (ntohl(peer.sin_addr.s_addr) & kTunnelMask) != kTunnelBlock) continue;
      ::sendto(_fd, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&peer), size);
    }
  }

  std::thread _thread;
  std::atomic<bool> _stopping{false};
  int _fd = -1;
};

// The client's side of the first-packet watch: a thread of this program (in the client namespace,
// as every thread the rig's main thread starts) that, once armed for a round, sends a datagram to
// the echo every millisecond until the first echo of that round comes back, and notes when. The
// socket is not connected: each datagram takes the route of its moment, so the first that can go
// through the tunnel does.
class EchoProbe {
 public:
  ~EchoProbe() { stop(); }

  void start() {
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_fd < 0 || _wake < 0) throw Failure(QStringLiteral("cannot make the probe's sockets"));
    _thread = std::thread([this] { loop(); });
  }

  // From now on, for this round (a number no earlier round had).
  void arm(quint32 round) {
    _round = round;
    _firstEcho = 0;
    _armed = true;
    wake();
  }

  void disarm() {
    _armed = false;
    wake();
  }

  // When the first echo of the armed round came; 0 until it did.
  qint64 firstEcho() const { return _firstEcho; }

  void stop() {
    _stopping = true;
    if (_thread.joinable()) {
      wake();
      _thread.join();
    }
    for (int* fd : {&_fd, &_wake}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  void wake() {
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake, &one, sizeof one);
  }

  void loop() {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kEchoPort);
    ::inet_pton(AF_INET, netns::kHiddenAddress, &target.sin_addr);
    quint32 sendingFor = 0;
    quint32 sequence = 0;
    qint64 next = 0;
    while (!_stopping) {
      const bool sending = _armed && _firstEcho == 0;
      if (sending) {
        const quint32 round = _round;
        if (round != sendingFor) {
          sendingFor = round;
          sequence = 0;
          next = nowNs();
        }
        const qint64 now = nowNs();
        if (now >= next) {
          const Probe probe{kProbeMagic, round, sequence++};
          // Refused or unroutable for now: the next one goes a millisecond later.
          ::sendto(_fd, &probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof target);
          next += kProbeIntervalNs;
          if (next < now) next = now + kProbeIntervalNs;  // after a stall, no burst
        }
      }
      const qint64 waitNs = sending ? std::max<qint64>(0, next - nowNs()) : 50 * kProbeIntervalNs;
      const timespec wait{time_t(waitNs / 1000000000), long(waitNs % 1000000000)};
      pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake, POLLIN, 0}};
      ::ppoll(fds, 2, &wait, nullptr);
      if (fds[1].revents & POLLIN) {
        quint64 count = 0;
        [[maybe_unused]] const ssize_t got = ::read(_wake, &count, sizeof count);
      }
      if (fds[0].revents & POLLIN) drain();
    }
  }

  void drain() {
    Probe echo{};
    ssize_t got;
    while ((got = ::recv(_fd, &echo, sizeof echo, 0)) >= 0) {
      const qint64 at = nowNs();
      if (got == ssize_t(sizeof echo) && echo.magic == kProbeMagic && echo.round == _round &&
          _armed && _firstEcho == 0)
        _firstEcho = at;
    }
  }

  std::thread _thread;
  std::atomic<bool> _stopping{false};
  std::atomic<bool> _armed{false};
  std::atomic<quint32> _round{0};
  std::atomic<qint64> _firstEcho{0};
  int _fd = -1;
  int _wake = -1;
};

// A channel call started without waiting; its answer, or its error, lands here.
struct CallState {
  bool done = false;
  QVariant result;
  QString error;
};

QCoro::Task<void> callInto(LocalSocketTransport* transport, QString method,
                           std::optional<ChannelMap> args, std::shared_ptr<CallState> state) {
  try {
    state->result = co_await transport->invoke(std::move(method), std::move(args));
  } catch (const ChannelError& error) {
    state->error = error.text();
  }
  state->done = true;
}

// When a status was seen, and whether its pushed event was first (else a getStatus answer).
struct Seen {
  qint64 at = 0;
  bool pushed = false;
};

// The engine service in this (the client) namespace, its log lines in an owner-only file (its
// own lines mask secrets). Every status it pushes is noted with the time it was read.
class Engine {
 public:
  Engine(const QString& workDir, const QString& interface, const QString& resolvConf)
      : _socket(workDir + QStringLiteral("/engine.sock")),
        _log(privateFile(workDir + QStringLiteral("/engine.log"))) {
    _process.setStandardErrorFile(_log);
    ownGroup(_process);
    _process.start(QStringLiteral(VARROWMEDE_ENGINED_PATH),
                   {"--socket", _socket, "--state-dir", workDir + QStringLiteral("/state"),
                    "--interface", interface, "--resolv-conf", resolvConf, "--no-resolved"});
    if (!_process.waitForStarted(kStartLimitMs))
      throw Failure(QStringLiteral("the engine could not be started: ") + _process.errorString());
    QByteArray printed;
    const bool listening = waitUntil(
        [&] {
          printed += _process.readAllStandardOutput();
          return printed.contains("listening on") || _process.state() == QProcess::NotRunning;
        },
        kStartLimitMs);
    if (!listening || _process.state() != QProcess::Running)
      throw Failure(QStringLiteral("the engine did not start listening:\n") + logTail());
    _transport = std::make_unique<LocalSocketTransport>(_socket);
    _transport->setEventSink([this](const QString& event, const QVariantMap& data) {
      if (event == QLatin1String("status"))
        _pushed.push_back({data.value(QStringLiteral("status")).toString(), nowNs()});
    });
    call(QStringLiteral("getStatus"));  // connected before anything is timed
  }

  ~Engine() {
    _transport.reset();
    stop(_process);  // takes a tunnel still up down
  }

  // A call run to its end: for what is not timed.
  QVariant call(const QString& method, const std::optional<ChannelMap>& args = std::nullopt) {
    checkInterrupted();
    try {
      return run(_transport->invoke(method, args));
    } catch (const ChannelError& error) {
      throw Failure(QStringLiteral("engine call %1: %2").arg(method, error.text()));
    }
  }

  std::shared_ptr<CallState> start(const QString& method,
                                   const std::optional<ChannelMap>& args = std::nullopt) {
    auto state = std::make_shared<CallState>();
    startDetached(callInto(_transport.get(), method, args, state), method, QStringLiteral("Bench"));
    return state;
  }

  // When the engine first pushed this status at or after `since`; 0 when it has not.
  qint64 pushedAt(const QString& status, qint64 since) const {
    for (const auto& [pushed, at] : _pushed) {
      if (at >= since && pushed == status) return at;
    }
    return 0;
  }

  // Until the status `wanted`, pushed or answered to getStatus (asked every few ms), whichever
  // comes first; `command` is the call that asked for it, whose error ends the wait.
  Seen waitForStatus(const QString& wanted, qint64 since, const CallState& command) {
    Seen seen;
    qint64 answered = 0;
    std::shared_ptr<CallState> poll;
    QElapsedTimer lastPoll;
    lastPoll.start();
    const bool done = waitUntil(
        [&] {
          if (!command.error.isEmpty()) throw Failure(QStringLiteral("engine: ") + command.error);
          if (pushedAt(QStringLiteral("error"), since) ||
              (poll && poll->done && poll->result.toString() == QLatin1String("error")))
            throw Failure(QStringLiteral("the engine failed: ") +
                          call(QStringLiteral("getLastError")).toString());
          if (poll && poll->done) {
            if (!answered && poll->result.toString() == wanted) answered = nowNs();
            poll.reset();
          }
          const qint64 pushed = pushedAt(wanted, since);
          if (pushed || answered) {
            seen.pushed = pushed && (!answered || pushed <= answered);
            seen.at = seen.pushed ? pushed : answered;
            return true;
          }
          if (!poll && command.done && lastPoll.elapsed() >= kStatusPollMs) {
            poll = start(QStringLiteral("getStatus"));
            lastPoll.restart();
          }
          return false;
        },
        kRoundLimitMs);
    if (!done) throw Failure(QStringLiteral("the engine did not become \"%1\"").arg(wanted));
    return seen;
  }

  QString logTail() const { return fileTail(_log); }

 private:
  QString _socket;
  QString _log;
  QProcess _process;
  std::unique_ptr<LocalSocketTransport> _transport;
  std::vector<std::pair<QString, qint64>> _pushed;
};

// The demo service in the client namespace on loopback, its WireGuard node the server
// namespace's peer; its output in an owner-only file.
class Demo {
 public:
  ~Demo() { stop(_process); }

  void start(const QString& workDir, const QString& peerFile, const QList<QByteArray>& secrets) {
    _log = privateFile(workDir + QStringLiteral("/demo.log"));
    _secrets = secrets;
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setStandardOutputFile(_log);
    ownGroup(_process);
    _process.start(QStringLiteral(VARROWMEDE_DEMO_PATH),
                   {"--backend-port", "0", "--gateway-port", "0", "--doh-port", "0", "--pages-port",
                    "0", "--data-dir", workDir + QStringLiteral("/demo"), "--route-blocks", "0",
                    "--wireguard-peer", peerFile});
    if (!_process.waitForStarted(kStartLimitMs))
      throw Failure(QStringLiteral("the demo service could not be started: ") +
                    _process.errorString());
    const bool ready = waitUntil(
        [this] {
          return said().contains(QLatin1String("demo-service: ready")) ||
                 _process.state() == QProcess::NotRunning;
        },
        kStartLimitMs);
    const QString text = said();
    const auto captured = [&text](const char* pattern) {
      return QRegularExpression(QString::fromLatin1(pattern)).match(text).captured(1);
    };
    backendUrl = captured("demo-service: backend (\\S+)");
    caFile = captured("demo-service: ca (\\S+)");
    serviceAddress = captured("demo-service: service address (\\S+)");
    if (!ready || backendUrl.isEmpty() || caFile.isEmpty() || serviceAddress.isEmpty())
      throw Failure(QStringLiteral("the demo service did not come up:\n") +
                    fileTail(_log, _secrets));
  }

  QString said() const {
    QFile file(_log);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  QString backendUrl;
  QString caFile;
  QString serviceAddress;

 private:
  QProcess _process;
  QString _log;
  QList<QByteArray> _secrets;
};

// A private session bus with a Secret Service (gnome-keyring) for the CLI, started once: a
// desktop session has one running already, so starting it is no part of a CLI command. Its
// unlock password, random, goes on the shell's standard input (printf is a built-in: it is on no
// command line); the shell then waits on that input, whose end ends the session.
class Keyring {
 public:
  ~Keyring() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.closeWriteChannel();
    if (!_process.waitForFinished(kStopLimitMs)) stop(_process);
  }

  QString start(const QProcessEnvironment& environment) {
    _process.setProcessEnvironment(environment);
    _process.setStandardErrorFile(QProcess::nullDevice());
    ownGroup(_process);
    _process.start(
        QStringLiteral("dbus-run-session"),
        {"--", "sh", "-c",
         "IFS= read -r unlock || exit 91\n"
         "printf %s \"$unlock\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
         "|| exit 90\n"
         "unset unlock\n"
         "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"\n"
         "exec cat >/dev/null\n"});
    if (!_process.waitForStarted(kStartLimitMs))
      throw Failure(QStringLiteral("dbus-run-session could not be started"));
    QByteArray unlock = QByteArray::number(QRandomGenerator::system()->generate64(), 36) +
                        QByteArray::number(QRandomGenerator::system()->generate64(), 36);
    _process.write(unlock + '\n');
    unlock.fill('\0');
    QByteArray out;
    const bool said = waitUntil(
        [&] {
          out += _process.readAllStandardOutput();
          return out.contains('\n') || _process.state() == QProcess::NotRunning;
        },
        kStartLimitMs);
    const QString address = QString::fromUtf8(out).trimmed();
    if (!said || address.isEmpty() || _process.state() != QProcess::Running)
      throw Failure(
          QStringLiteral("the private Secret Service did not start (dbus-daemon, "
                         "gnome-keyring)"));
    return address;
  }

 private:
  QProcess _process;
};

// varrowmede-cli in a client home of its own, against the demo and the engine's socket; its
// standard error (diagnostic lines, masked by the client) in an owner-only file.
class Cli {
 public:
  Cli(const QString& workDir, const Demo& demo, const QString& engineSocket)
      : _root(workDir + QStringLiteral("/cli")), _log(workDir + QStringLiteral("/cli.log")) {
    for (const char* sub : {"home", "data", "config", "runtime", "client"}) {
      if (!QDir().mkpath(_root + QLatin1Char('/') + QLatin1String(sub)))
        throw Failure(QStringLiteral("cannot make the CLI's folders"));
    }
    QFile::setPermissions(_root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    privateFile(_log);
    _environment = QProcessEnvironment::systemEnvironment();
    for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
      _environment.remove(QString::fromLatin1(variable));
    const auto set = [this](const char* variable, const QString& value) {
      _environment.insert(QString::fromLatin1(variable), value);
    };
    set("HOME", _root + QStringLiteral("/home"));
    set("XDG_DATA_HOME", _root + QStringLiteral("/data"));
    set("XDG_CONFIG_HOME", _root + QStringLiteral("/config"));
    set("XDG_RUNTIME_DIR", _root + QStringLiteral("/runtime"));
    set("VARROWMEDE_CONFIG_DIR", _root + QStringLiteral("/client"));
    set("VARROWMEDE_BACKEND_URL", demo.backendUrl);
    set("VARROWMEDE_EXTRA_CA", demo.caFile);
    set("VARROWMEDE_PROBE_HOST", QStringLiteral("localhost"));
    set("VARROWMEDE_ENGINE", QStringLiteral("socket:") + engineSocket);
    set("DBUS_SESSION_BUS_ADDRESS", _keyring.start(_environment));
  }

  const QString& log() const { return _log; }

  // Signs in once and turns split routing on: only the service's routes, as the other two ways.
  void prepare(const QString& serviceAddress) {
    runToEnd({"add", serviceAddress, "--username", QString::fromLatin1(kDemoUser)},
             QByteArray(kDemoPassword) + '\n');
    runToEnd({"split", "on"});
  }

  // A process of the CLI made ready for a timed run (started by the caller).
  void setUp(QProcess& process) const {
    process.setProcessEnvironment(_environment);
    process.setStandardErrorFile(_log, QIODevice::Append);
    ownGroup(process);
  }

 private:
  void runToEnd(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    setUp(process);
    process.start(QStringLiteral(VARROWMEDE_CLI_PATH), QStringList{"--json"} + arguments);
    if (!process.waitForStarted(kStartLimitMs))
      throw Failure(QStringLiteral("varrowmede-cli could not be started"));
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    const auto ended = qScopeGuard([&process] { stop(process); });
    if (!waitUntil([&process] { return process.state() == QProcess::NotRunning; }, kRoundLimitMs) ||
        process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
      throw Failure(QStringLiteral("varrowmede-cli %1 failed:\n%2")
                        .arg(arguments.first(),
                             QString::fromUtf8(process.readAllStandardOutput()).trimmed()));
  }

  QString _root;
  QString _log;
  Keyring _keyring;
  QProcessEnvironment _environment;
};

// wg-quick with the same tunnel in an owner-only configuration file named after its interface,
// in an owner-only folder. The wireguard-go it starts goes to the background: its process is
// found by its command line, which names our interface alone.
class WgQuick {
 public:
  WgQuick(const QString& workDir, QString interface, const netns::Rig& rig)
      : _interface(std::move(interface)),
        _log(privateFile(workDir + QStringLiteral("/wg-quick.log"))) {
    const QString dir = workDir + QStringLiteral("/wg-quick");
    if (!QDir().mkpath(dir) ||
        !QFile::setPermissions(
            dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
      throw Failure(QStringLiteral("cannot make wg-quick's folder"));
    _config = dir + QLatin1Char('/') + _interface + QStringLiteral(".conf");
    // No DNS line: wg-quick would need resolvconf for it, and it is no part of the bring-up.
    QByteArray text =
        "[Interface]\nPrivateKey = " + rig.clientKeys().privateKey.toLatin1() +
        "\nAddress = " + kTunnelAddress + "\nMTU = " + QByteArray::number(kTunnelMtu) +
        "\n\n[Peer]\nPublicKey = " + rig.serverKeys().publicKey.toLatin1() +
        "\nEndpoint = " + netns::kServerAddress + ':' + QByteArray::number(netns::kWireGuardPort) +
        "\nAllowedIPs = " + kRouteService + ", " + kRouteHidden +
        "\nPersistentKeepalive = " + QByteArray::number(kKeepaliveS) + '\n';
    privateFile(_config, text);
    text.fill('\0');
    _environment = QProcessEnvironment::systemEnvironment();
    _environment.insert(QStringLiteral("WG_QUICK_USERSPACE_IMPLEMENTATION"),
                        QStringLiteral("wireguard-go"));
  }

  ~WgQuick() { cleanUp(); }

  const QString& interface() const { return _interface; }

  // `wg-quick VERB CONFIG`, started now (output to the log); the caller times its end.
  void start(QProcess& process, const char* verb) const {
    process.setProcessEnvironment(_environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(_log, QIODevice::Append);
    ownGroup(process);
    process.start(QStringLiteral("wg-quick"), {QString::fromLatin1(verb), _config});
  }

  // After `up`: the wireguard-go of our interface, when wg-quick used it (not the kernel).
  bool userspace() {
    _daemon = findDaemon();
    return _daemon > 0;
  }

  // After `down`, not timed: the daemon is gone (else it is ended by its id), and the interface.
  void settle() {
    if (_daemon > 0 && !waitGone(_daemon, 3000)) endDaemon();
    _daemon = 0;
    waitInterfaceGone(_interface);
  }

  QString logTail() const { return fileTail(_log); }

  // Whatever a failed or interrupted round left: the interface (through wg-quick, else by hand),
  // its daemon, its control socket. Never throws.
  void cleanUp() {
    if (interfaceExists(_interface)) {
      QProcess down;
      start(down, "down");
      if (!down.waitForFinished(kStopLimitMs)) stop(down);
      if (interfaceExists(_interface)) netns::run({"ip", "link", "del", _interface.toStdString()});
    }
    if (_daemon <= 0) _daemon = findDaemon();
    if (_daemon > 0) endDaemon();
    _daemon = 0;
    QFile::remove(QStringLiteral("/var/run/wireguard/") + _interface + QStringLiteral(".sock"));
  }

 private:
  void endDaemon() {
    if (waitGone(_daemon, 0)) return;
    ::kill(_daemon, SIGTERM);
    if (!waitGone(_daemon, 2000)) {
      ::kill(_daemon, SIGKILL);
      waitGone(_daemon, 2000);
    }
  }

  pid_t findDaemon() const {
    const QByteArray name = _interface.toLatin1();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
      bool number = false;
      const int pid = entry.toInt(&number);
      if (!number) continue;
      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
      if (!cmdline.open(QIODevice::ReadOnly)) continue;
      // "wireguard-go\0INTERFACE\0" splits into three parts, the last one empty.
      const QList<QByteArray> arguments = cmdline.readAll().split('\0');
      if (arguments.size() == 3 && arguments[1] == name &&
          (arguments[0] == "wireguard-go" || arguments[0].endsWith("/wireguard-go")))
        return pid;
    }
    return 0;
  }

  // Gone, or a zombie waiting for whoever adopted it.
  static bool gone(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
  }

  static bool waitGone(pid_t pid, int limitMs) {
    for (int waited = 0; waited < limitMs; waited += 10) {
      if (gone(pid)) return true;
      ::usleep(10000);
    }
    return gone(pid);
  }

  QString _interface;
  QString _log;
  QString _config;
  QProcessEnvironment _environment;
  pid_t _daemon = 0;
};

// One round of one way, in ms from its command.
struct Figures {
  double firstPacket = 0;
  double connected = 0;
  double tearDown = 0;
  // Only the engine: whether its pushed event told of "connected" first.
  bool pushedFirst = false;
  // Only the CLI: when the engine pushed "connected" for it.
  double engineConnected = 0;
};

// Waits for the first echo of the armed round; the time it came.
qint64 waitForFirstEcho(const EchoProbe& probe, const char* way) {
  if (!waitUntil([&probe] { return probe.firstEcho() != 0; }, kRoundLimitMs))
    throw Failure(QStringLiteral("%1: no echo came back through the tunnel").arg(way));
  return probe.firstEcho();
}

// What the warm-up checks while a tunnel is up (not timed: after the first two figures, before
// the tear-down).
using WhileUp = std::function<void()>;

Figures engineRound(Engine& engine, EchoProbe& probe, const ChannelMap& request,
                    const QString& interface, quint32 round, const WhileUp& whileUp) {
  Figures figures;
  probe.arm(round);
  const qint64 start = nowNs();
  const std::shared_ptr<CallState> connect = engine.start(QStringLiteral("connect"), request);
  const Seen connected = engine.waitForStatus(QStringLiteral("connected"), start, *connect);
  const qint64 echo = waitForFirstEcho(probe, "engine");
  probe.disarm();
  figures.firstPacket = msBetween(start, echo);
  figures.connected = msBetween(start, connected.at);
  figures.pushedFirst = connected.pushed;
  if (whileUp) whileUp();

  const qint64 down = nowNs();
  const std::shared_ptr<CallState> disconnect = engine.start(QStringLiteral("disconnect"));
  figures.tearDown =
      msBetween(down, engine.waitForStatus(QStringLiteral("disconnected"), down, *disconnect).at);
  waitInterfaceGone(interface);
  return figures;
}

Figures cliRound(const Cli& cli, Engine& engine, EchoProbe& probe, const QString& interface,
                 quint32 round, const WhileUp& whileUp) {
  Figures figures;
  QProcess process;
  cli.setUp(process);
  QByteArray out;
  qsizetype parsed = 0;
  qint64 connected = 0;
  qint64 ended = 0;
  // Timed as each line is read: no later than a reader of the output would see it.
  QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
    out += process.readAllStandardOutput();
    const qint64 at = nowNs();
    qsizetype end;
    while ((end = out.indexOf('\n', parsed)) >= 0) {
      const QJsonObject event = QJsonDocument::fromJson(out.mid(parsed, end - parsed)).object();
      parsed = end + 1;
      if (!connected && event.value(QStringLiteral("event")).toString() == "connected")
        connected = at;
    }
  });
  QObject::connect(&process, &QProcess::finished, [&ended] { ended = nowNs(); });
  // Whatever ends this round early, the CLI takes its tunnel down first.
  const auto cleanUp = qScopeGuard([&process] { stop(process, SIGINT); });
  const auto transcript = [&] {
    out += process.readAllStandardOutput();
    return QString::fromUtf8(out).trimmed() + QStringLiteral("\nstderr:\n") + fileTail(cli.log());
  };

  probe.arm(round);
  const qint64 start = nowNs();
  process.start(QStringLiteral(VARROWMEDE_CLI_PATH),
                {"--json", "connect", "--protocol", "wireguard"});
  process.closeWriteChannel();
  if (!waitUntil([&] { return (connected && probe.firstEcho()) || ended; }, kRoundLimitMs) ||
      !connected)
    throw Failure(QStringLiteral("cli: did not connect:\n") + transcript());
  const qint64 echo = waitForFirstEcho(probe, "cli");
  probe.disarm();
  figures.firstPacket = msBetween(start, echo);
  figures.connected = msBetween(start, connected);
  const qint64 engineConnected = engine.pushedAt(QStringLiteral("connected"), start);
  if (!engineConnected) throw Failure(QStringLiteral("cli: the engine pushed no \"connected\""));
  figures.engineConnected = msBetween(start, engineConnected);
  if (whileUp) whileUp();

  const qint64 down = nowNs();
  ::kill(static_cast<pid_t>(process.processId()), SIGINT);
  if (!waitUntil([&ended] { return ended != 0; }, kStopLimitMs))
    throw Failure(QStringLiteral("cli: did not end after SIGINT:\n") + transcript());
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    throw Failure(
        QStringLiteral("cli: ended with status %1:\n%2").arg(process.exitCode()).arg(transcript()));
  figures.tearDown = msBetween(down, ended);
  waitInterfaceGone(interface);
  return figures;
}

Figures wgQuickRound(WgQuick& wgQuick, EchoProbe& probe, quint32 round, const WhileUp& whileUp) {
  Figures figures;
  const auto timed = [&wgQuick](const char* verb) {
    QProcess process;
    qint64 ended = 0;
    QObject::connect(&process, &QProcess::finished, [&ended] { ended = nowNs(); });
    const auto cleanUp = qScopeGuard([&process] { stop(process); });
    const qint64 start = nowNs();
    wgQuick.start(process, verb);
    if (!waitUntil([&ended] { return ended != 0; }, kRoundLimitMs))
      throw Failure(QStringLiteral("wg-quick %1 did not end").arg(QLatin1String(verb)));
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
      throw Failure(
          QStringLiteral("wg-quick %1 failed:\n%2").arg(QLatin1String(verb), wgQuick.logTail()));
    return std::pair<qint64, qint64>{start, ended};
  };
  probe.arm(round);
  const auto [start, up] = timed("up");
  const qint64 echo = waitForFirstEcho(probe, "wg-quick");
  probe.disarm();
  figures.firstPacket = msBetween(start, echo);
  figures.connected = msBetween(start, up);
  wgQuick.userspace();
  if (whileUp) whileUp();
  const auto [down, ended] = timed("down");
  figures.tearDown = msBetween(down, ended);
  wgQuick.settle();
  return figures;
}

// Control sockets of wireguard-go that a killed earlier run left behind: named like our
// interfaces, and nobody listening.
void removeStaleSockets() {
  const QDir folder(QStringLiteral("/var/run/wireguard"));
  const QStringList names =
      folder.entryList({QStringLiteral("vwmk*.sock"), QStringLiteral("vwmq*.sock")}, QDir::System);
  for (const QString& name : names) {
    const QByteArray path = QFile::encodeName(folder.filePath(name));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof address.sun_path)) continue;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED;
    ::close(fd);
    if (refused) ::unlink(path.constData());
  }
}

// The route the probe's datagrams take now must go into this interface.
void checkRoute(const QString& interface, const char* way, bool ownTable) {
  const QString route = netns::ipText({"-4", "route", "get", netns::kHiddenAddress}).trimmed();
  if (!route.contains(QStringLiteral(" dev ") + interface + QLatin1Char(' ')) ||
      (ownTable && !route.contains(QLatin1String(" table 22125"))))
    throw Failure(QStringLiteral("%1: the hidden address is not routed into %2%3: %4")
                      .arg(QLatin1String(way), interface,
                           ownTable ? QStringLiteral(" through the engine's table") : QString(),
                           route));
}

int runBench(netns::Rig& rig, const QString& workDir, int rounds) {
  const QString suffix = QString::number(::getpid() % 100000);
  const QString engineInterface = QStringLiteral("vwmk") + suffix;
  const QString wgQuickInterface = QStringLiteral("vwmq") + suffix;
  for (const QString& interface : {engineInterface, wgQuickInterface})
    rig.alsoRemove(QStringLiteral("/var/run/wireguard/") + interface + QStringLiteral(".sock"));
  const QList<QByteArray> secrets{rig.clientKeys().privateKey.toLatin1(),
                                  QByteArray(kDemoPassword)};

  // Ended in the reverse order: wg-quick's tunnel, the CLI's session, the engine (which takes a
  // tunnel still up down), the demo, the probe and the echo.
  UdpEcho echo;
  EchoProbe probe;
  Demo demo;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Cli> cli;
  std::unique_ptr<WgQuick> wgQuick;
  try {
    echo.start(QStringLiteral("/run/netns/") + rig.serverNs());
    probe.start();
    const QString before = netns::networkState(rig.clientResolvConf());

    engine = std::make_unique<Engine>(workDir, engineInterface, rig.clientResolvConf());
    // The demo's WireGuard node is the server namespace's peer.
    const QString peerFile = privateFile(
        workDir + QStringLiteral("/peer.json"),
        QJsonDocument(QJsonObject{
                          {"endpoint_address", netns::kServerAddress},
                          {"port", netns::kWireGuardPort},
                          {"server_public_key", rig.serverKeys().publicKey},
                          {"private_keys", QJsonObject{{kDemoUser, rig.clientKeys().privateKey}}},
                      })
            .toJson());
    demo.start(workDir, peerFile, secrets);
    cli = std::make_unique<Cli>(workDir, demo, workDir + QStringLiteral("/engine.sock"));
    cli->prepare(demo.serviceAddress);
    wgQuick = std::make_unique<WgQuick>(workDir, wgQuickInterface, rig);

    // What the CLI sends for the demo's node, but for the endpoint given as an address.
    const ChannelMap request{{"server", QString::fromLatin1(netns::kServerAddress)},
                             {"port", int(netns::kWireGuardPort)},
                             {"protocol", "wireguard"},
                             {"username", QString::fromLatin1(kDemoUser)},
                             {"password", ""},
                             {"serverPublicKey", rig.serverKeys().publicKey},
                             {"clientPrivateKey", rig.clientKeys().privateKey},
                             {"clientIpAddress", kTunnelAddress},
                             {"dnsServers", QStringList{kTunnelDns}},
                             {"doh", QStringList{}},
                             {"dnsFallback", QStringList{kTunnelDns}},
                             {"dnsStrategy", "doh_first"},
                             {"sessionCookie", ""},
                             {"routes", QStringList{kRouteService, kRouteHidden}},
                             {"splitRouting", true}};

    struct Way {
      const char* name;
      std::function<Figures(quint32, const WhileUp&)> round;
      std::vector<Figures> figures;
    };
    std::vector<Way> ways;
    ways.push_back({"engine",
                    [&](quint32 tag, const WhileUp& whileUp) {
                      return engineRound(*engine, probe, request, engineInterface, tag, whileUp);
                    },
                    {}});
    ways.push_back({"cli",
                    [&](quint32 tag, const WhileUp& whileUp) {
                      return cliRound(*cli, *engine, probe, engineInterface, tag, whileUp);
                    },
                    {}});
    ways.push_back({"wg-quick",
                    [&](quint32 tag, const WhileUp& whileUp) {
                      return wgQuickRound(*wgQuick, probe, tag, whileUp);
                    },
                    {}});
    quint32 tag = 0;  // each round of each way has its own, so that no late echo counts

    // Warm-up, not counted: each way works, routes the probe's datagrams into its tunnel (the
    // engine through its own table), leaves the namespace as it found it, and runs over the same
    // WireGuard implementation as the others; the programs are in the page cache.
    const auto unchanged = [&](const char* way) {
      const QString after = netns::networkState(rig.clientResolvConf());
      if (after != before)
        throw Failure(
            QStringLiteral("%1 left the client namespace changed:\nbefore:\n%2\nafter:\n%3")
                .arg(QLatin1String(way), before, after));
    };
    QString engineTransport;
    bool wgQuickUserspace = false;
    const WhileUp warmUpChecks[] = {
        [&] {
          checkRoute(engineInterface, "engine", true);
          engineTransport =
              engine->call(QStringLiteral("getStatistics")).toMap().value("transport").toString();
        },
        [&] { checkRoute(engineInterface, "cli", true); },
        [&] {
          checkRoute(wgQuickInterface, "wg-quick", false);
          wgQuickUserspace = wgQuick->userspace();
        },
    };
    for (size_t k = 0; k < ways.size(); ++k) {
      ways[k].round(++tag, warmUpChecks[k]);
      unchanged(ways[k].name);
      pause(kSettleMs);
    }
    if ((engineTransport == QLatin1String("wireguard-go")) != wgQuickUserspace)
      throw Failure(
          QStringLiteral("the engine runs over %1 but wg-quick over %2: not like for like")
              .arg(engineTransport, wgQuickUserspace ? QStringLiteral("wireguard-go")
                                                     : QStringLiteral("the kernel")));

    for (int i = 0; i < rounds; ++i) {
      QStringList line;
      for (size_t k = 0; k < ways.size(); ++k) {
        Way& way = ways[(size_t(i) + k) % ways.size()];
        way.figures.push_back(way.round(++tag, {}));
        const Figures& f = way.figures.back();
        line << QStringLiteral("%1 %2 / %3 / %4")
                    .arg(QLatin1String(way.name))
                    .arg(f.firstPacket, 0, 'f', 1)
                    .arg(f.connected, 0, 'f', 1)
                    .arg(f.tearDown, 0, 'f', 1);
        pause(kSettleMs);
      }
      std::fprintf(stderr, "round %d/%d (ms first packet / connected / tear-down): %s\n", i + 1,
                   rounds, qPrintable(line.join(QStringLiteral(", "))));
    }
    const QString after = netns::networkState(rig.clientResolvConf());
    if (after != before)
      std::fprintf(stderr, "connect_bench: the client namespace differs after the rounds\n");

    std::printf("%d rounds after a warm-up, the three ways in turn, over %s; ms from the command\n",
                rounds, qPrintable(engineTransport));
    const auto pick = [](const Way& way, double Figures::*member) {
      std::vector<double> values;
      for (const Figures& f : way.figures) values.push_back(f.*member);
      return values;
    };
    for (const Way& way : ways) {
      const std::string name = way.name;
      printSummary((name + " first packet").c_str(), pick(way, &Figures::firstPacket));
      printSummary((name + " connected").c_str(), pick(way, &Figures::connected));
      printSummary((name + " tear-down").c_str(), pick(way, &Figures::tearDown));
    }
    std::vector<double> afterPacket;
    std::vector<double> afterEngine;
    for (const Figures& f : ways[1].figures) {
      afterPacket.push_back(f.connected - f.firstPacket);
      afterEngine.push_back(f.connected - f.engineConnected);
    }
    printSummary("cli connected after its first packet", afterPacket);
    printSummary("cli connected after the engine's connected", afterEngine);
    std::printf("cli connected minus first packet, median: %.1f ms (goal: at most 60 ms)\n",
                summarize(afterPacket).median);
    const double wgQuickFirst = summarize(pick(ways[2], &Figures::firstPacket)).median;
    std::printf("first packet ratio engine/wg-quick (medians): %.2f\n",
                summarize(pick(ways[0], &Figures::firstPacket)).median / wgQuickFirst);
    std::printf("first packet ratio cli/wg-quick (medians): %.2f\n",
                summarize(pick(ways[1], &Figures::firstPacket)).median / wgQuickFirst);
    int pushedFirst = 0;
    for (const Figures& f : ways[0].figures) pushedFirst += f.pushedFirst ? 1 : 0;
    std::printf("engine connected seen first: pushed event %d, getStatus answer %d\n", pushedFirst,
                int(ways[0].figures.size()) - pushedFirst);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "connect_bench: %s\n", error.what());
    if (engine && !interrupted) {
      const QString tail = engine->logTail();
      if (!tail.isEmpty()) std::fprintf(stderr, "engine log:\n%s\n", qPrintable(tail));
    }
    return interrupted ? 130 : 1;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: connect_bench [ROUNDS]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "connect_bench needs root (network namespaces)\n");
    return 2;
  }
  // An interrupt ends the run through the same clean-up as a failure.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);

  // Owner-only (0700): the keys and the logs live here until the end.
  QTemporaryDir work(QDir::tempPath() + QStringLiteral("/connect_bench-XXXXXX"));
  if (!work.isValid()) {
    std::fprintf(stderr, "connect_bench: no temporary folder\n");
    return 1;
  }
  removeStaleSockets();
  // The rig moves this thread into the client namespace: before QCoreApplication, so that no
  // thread of Qt's stays outside.
  netns::Rig rig;
  if (!rig.setUp(work.path(), netns::RigOptions())) {
    std::fprintf(stderr, "connect_bench: the network namespaces could not be set up: %s\n",
                 qPrintable(rig.problem()));
    rig.tearDown();
    return 1;
  }
  // Removed by the rig's janitor too, should this process be killed.
  rig.alsoRemove(work.path());
  int code = 1;
  {
    QCoreApplication app(argc, argv);
    code = runBench(rig, work.path(), rounds);
  }
  rig.tearDown();
  return code;
}
