// A real WireGuard tunnel through the engine service against the plain path and the standard
// tools, in the network namespaces of tests/support/netns_rig.h (root only):
//   1. throughput: iperf3 from the client namespace to a server in the server namespace, through
//      the tunnel (to the server's hidden address, routed into the tunnel) and over the same veth
//      path without any tunnel (to the server's veth address);
//   2. bring-up time: from the engine's "connect" call to "connected" (getStatus every 5 ms)
//      against the same tunnel brought up by hand with wireguard-go, wg and ip, until
//      `wg show IFACE latest-handshakes` reports a handshake.
// Each run measures both sides of both figures, alternated (tunnel, plain, engine, by hand), after
// one warm-up round that is not counted; the summary gives min / median / max of each side over
// the runs and the ratio of the medians.
// Usage: tunnel_bench [RUNS] [IPERF_SECONDS]   (defaults 5 and 5; run by bench/tunnel_vs_plain.sh)
// Everything it starts lives in the two namespaces and is ended, by its process id, before they
// are removed, also after a failure or an interrupt (SIGINT, SIGTERM, SIGHUP).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/services/local_socket_transport.h"
#include "support/netns_rig.h"
#include "test_util.h"

namespace {

constexpr int kStatusPollMs = 5;
constexpr int kHandshakePollMs = 5;
constexpr int kConnectLimitMs = 15000;
constexpr int kEngineStartLimitMs = 10000;
constexpr int kStopLimitMs = 5000;
constexpr int kTunnelMtu = 1380;  // what the engine sets
constexpr quint16 kIperfPort = 5201;
constexpr char kClientTunnelAddress[] = "10.77.0.10/32";
constexpr char kTunnelRoute[] = "192.168.77.0/24";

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

// Sleeps in short slices, so that an interrupt is seen soon.
void sleepMs(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    checkInterrupted();
    QThread::msleep(std::min<qint64>(20, ms - timer.elapsed()));
  }
}

// Waits for a process in short slices; false when the limit passed first.
bool waitForEnd(QProcess& process, int limitMs) {
  QElapsedTimer timer;
  timer.start();
  while (process.state() != QProcess::NotRunning) {
    if (interrupted || timer.elapsed() > limitMs) return false;
    process.waitForFinished(100);
  }
  return true;
}

// Runs a command to its end, quietly; its exit code (-1 when it did not start or end in time).
int execute(const QString& program, const QStringList& arguments, QByteArray* out = nullptr,
            int limitMs = 30000) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return -1;
  process.closeWriteChannel();
  if (!waitForEnd(process, limitMs)) {
    process.kill();
    process.waitForFinished(kStopLimitMs);
    return -1;
  }
  if (out) *out = process.readAllStandardOutput();
  if (process.exitStatus() != QProcess::NormalExit) return -1;
  return process.exitCode();
}

void mustRun(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted(10000))
    throw Failure(QStringLiteral("%1 could not be started").arg(program));
  process.closeWriteChannel();
  if (!waitForEnd(process, 30000)) {
    process.kill();
    process.waitForFinished(kStopLimitMs);
    checkInterrupted();
    throw Failure(QStringLiteral("%1 %2 did not end").arg(program, arguments.join(' ')));
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    throw Failure(QStringLiteral("%1 %2 failed: %3")
                      .arg(program, arguments.join(' '),
                           QString::fromLocal8Bit(process.readAllStandardError()).trimmed()));
}

// Ends a process of ours: SIGTERM, then SIGKILL when it does not go.
void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (process.waitForFinished(kStopLimitMs)) return;
  process.kill();
  process.waitForFinished(kStopLimitMs);
}

double msSince(const QElapsedTimer& timer) {
  return double(timer.nsecsElapsed()) / 1e6;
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

// An iperf3 server in the server namespace, bound to one address.
class IperfServer {
 public:
  IperfServer(QString serverNs, QString address)
      : _serverNs(std::move(serverNs)), _address(std::move(address)) {}
  ~IperfServer() { stop(_process); }

  void start() {
    // `ip netns exec` becomes iperf3 itself: the process id is the server's.
    _process.setStandardOutputFile(QProcess::nullDevice());
    _process.setStandardErrorFile(QProcess::nullDevice());
    _process.start(QStringLiteral("ip"), {"netns", "exec", _serverNs, "iperf3", "-s", "-B",
                                          _address, "-p", QString::number(kIperfPort)});
    if (!_process.waitForStarted(10000))
      throw Failure(QStringLiteral("iperf3 could not be started"));
    const QString listening = _address + QLatin1Char(':') + QString::number(kIperfPort);
    for (int i = 0; i < 200; ++i) {
      QByteArray sockets;
      if (execute(QStringLiteral("ss"), {"-N", _serverNs, "-Hltn"}, &sockets) == 0 &&
          QString::fromLatin1(sockets).contains(listening))
        return;
      if (_process.state() == QProcess::NotRunning) break;
      sleepMs(25);
    }
    throw Failure(QStringLiteral("the iperf3 server on %1 did not start listening").arg(listening));
  }

 private:
  QString _serverNs;
  QString _address;
  QProcess _process;
};

// One iperf3 run from this (the client) namespace: the received rate in Mbit/s; the local address
// the connection had must be the one expected (the tunnel's or the veth's).
double iperf(const QString& server, int seconds, const QString& expectedLocal) {
  QByteArray out;
  const int code = execute(QStringLiteral("iperf3"),
                           {"-c", server, "-p", QString::number(kIperfPort), "-t",
                            QString::number(seconds), "-J", "--connect-timeout", "3000"},
                           &out, (seconds + 20) * 1000);
  checkInterrupted();
  const QJsonObject result = QJsonDocument::fromJson(out).object();
  if (code != 0)
    throw Failure(QStringLiteral("iperf3 to %1 failed: %2")
                      .arg(server, result.value("error").toString(QStringLiteral("no answer"))));
  const QString local = result.value("start")
                            .toObject()
                            .value("connected")
                            .toArray()
                            .at(0)
                            .toObject()
                            .value("local_host")
                            .toString();
  if (local != expectedLocal)
    throw Failure(
        QStringLiteral("iperf3 to %1 went from %2, not from %3").arg(server, local, expectedLocal));
  const double bits = result.value("end")
                          .toObject()
                          .value("sum_received")
                          .toObject()
                          .value("bits_per_second")
                          .toDouble();
  if (bits <= 0) throw Failure(QStringLiteral("iperf3 to %1 reported no rate").arg(server));
  return bits / 1e6;
}

// The engine service in this (the client) namespace, its log lines in a file.
class Engine {
 public:
  Engine(const QString& workDir, const QString& interface, const QString& resolvConf)
      : _socket(workDir + QStringLiteral("/engine.sock")),
        _log(workDir + QStringLiteral("/engine.log")) {
    _process.setStandardErrorFile(_log);
    _process.start(QStringLiteral(VARROWMEDE_ENGINED_PATH),
                   {"--socket", _socket, "--state-dir", workDir + QStringLiteral("/state"),
                    "--interface", interface, "--resolv-conf", resolvConf, "--handshake-timeout-ms",
                    QString::number(kConnectLimitMs - 2000), "--no-resolved"});
    if (!_process.waitForStarted(10000))
      throw Failure(QStringLiteral("the engine could not be started: ") + _process.errorString());
    QByteArray printed;
    QElapsedTimer timer;
    timer.start();
    while (!printed.contains("listening on")) {
      checkInterrupted();
      if (_process.state() == QProcess::NotRunning || timer.elapsed() > kEngineStartLimitMs)
        throw Failure(QStringLiteral("the engine did not start listening"));
      _process.waitForReadyRead(50);
      printed += _process.readAllStandardOutput();
    }
    _transport = std::make_unique<LocalSocketTransport>(_socket);
  }

  ~Engine() {
    _transport.reset();
    stop(_process);  // takes the tunnel down
  }

  QVariant call(const QString& method, const std::optional<ChannelMap>& args = std::nullopt) {
    checkInterrupted();
    try {
      return run(_transport->invoke(method, args));
    } catch (const ChannelError& error) {
      throw Failure(QStringLiteral("engine call %1: %2").arg(method, error.text()));
    }
  }

  void waitForStatus(const QString& wanted) {
    QElapsedTimer timer;
    timer.start();
    while (true) {
      const QString status = call(QStringLiteral("getStatus")).toString();
      if (status == wanted) return;
      if (status == QLatin1String("error"))
        throw Failure(QStringLiteral("the engine failed: ") +
                      call(QStringLiteral("getLastError")).toString());
      if (timer.elapsed() > kConnectLimitMs)
        throw Failure(QStringLiteral("the engine stayed \"%1\", not \"%2\"").arg(status, wanted));
      sleepMs(kStatusPollMs);
    }
  }

  // From the "connect" call to "connected", in ms.
  double connect(const ChannelMap& request) {
    QElapsedTimer timer;
    timer.start();
    call(QStringLiteral("connect"), request);
    waitForStatus(QStringLiteral("connected"));
    return msSince(timer);
  }

  void disconnect() {
    call(QStringLiteral("disconnect"));
    waitForStatus(QStringLiteral("disconnected"));
  }

  // The engine's last log lines (its own lines mask secrets).
  QString logTail() const {
    QFile file(_log);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    return QString::fromLocal8Bit(lines.mid(std::max<qsizetype>(0, lines.size() - 15)).join('\n'));
  }

 private:
  QString _socket;
  QString _log;
  QProcess _process;
  std::unique_ptr<LocalSocketTransport> _transport;
};

// The same tunnel brought up with the standard tools, as a person would type them. wireguard-go
// goes to the background once its interface and control socket exist; its process is found by
// its command line, which names our interface alone.
class ByHandTunnel {
 public:
  ByHandTunnel(QString interface, QString keyFile, QString serverPublicKey)
      : _interface(std::move(interface)),
        _keyFile(std::move(keyFile)),
        _serverPublicKey(std::move(serverPublicKey)) {}
  ~ByHandTunnel() { down(); }

  // From starting wireguard-go to the first handshake, in ms.
  double up() {
    QElapsedTimer timer;
    timer.start();
    _made = true;
    mustRun(QStringLiteral("wireguard-go"), {_interface});
    _pid = findDaemon();
    const QString endpoint =
        QString::fromLatin1(netns::kServerAddress) + ':' + QString::number(netns::kWireGuardPort);
    mustRun(QStringLiteral("wg"),
            {"set", _interface, "private-key", _keyFile, "peer", _serverPublicKey, "endpoint",
             endpoint, "allowed-ips", "0.0.0.0/0", "persistent-keepalive", "25"});
    mustRun(QStringLiteral("ip"), {"addr", "add", kClientTunnelAddress, "dev", _interface});
    mustRun(QStringLiteral("ip"),
            {"link", "set", _interface, "mtu", QString::number(kTunnelMtu), "up"});
    mustRun(QStringLiteral("ip"), {"route", "add", kTunnelRoute, "dev", _interface});
    while (true) {
      QByteArray out;
      if (execute(QStringLiteral("wg"), {"show", _interface, "latest-handshakes"}, &out) != 0)
        throw Failure(QStringLiteral("wg show %1 failed").arg(_interface));
      const QList<QByteArray> fields = out.trimmed().split('\t');
      if (fields.size() == 2 && fields[1].toLongLong() > 0) return msSince(timer);
      if (timer.elapsed() > kConnectLimitMs)
        throw Failure(QStringLiteral("no handshake on %1 by hand").arg(_interface));
      sleepMs(kHandshakePollMs);
    }
  }

  // Removes the interface (wireguard-go then ends by itself) and makes sure the process is gone.
  void down() {
    if (!_made) return;
    _made = false;
    if (execute(QStringLiteral("ip"), {"link", "show", _interface}) == 0)
      execute(QStringLiteral("ip"), {"link", "del", _interface});
    if (_pid > 0) {
      if (!waitGone(_pid, 3000)) {
        ::kill(_pid, SIGTERM);
        if (!waitGone(_pid, 2000)) {
          ::kill(_pid, SIGKILL);
          waitGone(_pid, 2000);
        }
      }
      _pid = 0;
    }
    // Left behind only when wireguard-go was killed; the name is ours alone.
    QFile::remove(QStringLiteral("/var/run/wireguard/") + _interface + QStringLiteral(".sock"));
  }

 private:
  pid_t findDaemon() const {
    // Its arguments: the program (as QProcess found it on the PATH) and our interface.
    const QByteArray name = _interface.toLatin1();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
      bool number = false;
      const int pid = entry.toInt(&number);
      if (!number) continue;
      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
      if (!cmdline.open(QIODevice::ReadOnly)) continue;
      const QList<QByteArray> arguments = cmdline.readAll().split('\0');
      // "program\0interface\0" splits into three parts, the last one empty.
      if (arguments.size() == 3 && arguments[1] == name &&
          (arguments[0] == "wireguard-go" || arguments[0].endsWith("/wireguard-go")))
        return pid;
    }
    throw Failure(QStringLiteral("the wireguard-go process of %1 was not found").arg(_interface));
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
      QThread::msleep(10);
    }
    return gone(pid);
  }

  QString _interface;
  QString _keyFile;
  QString _serverPublicKey;
  bool _made = false;
  pid_t _pid = 0;
};

// Control sockets of wireguard-go that a killed earlier run left behind: named like our
// interfaces, and nobody listening.
void removeStaleSockets() {
  const QDir folder(QStringLiteral("/var/run/wireguard"));
  const QStringList names =
      folder.entryList({QStringLiteral("vwmb*.sock"), QStringLiteral("vwmh*.sock")}, QDir::System);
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

// The client's private key in an owner-only file, for wg.
QString writeKeyFile(const QString& dir, const QString& privateKey) {
  const QString path = dir + QStringLiteral("/client.key");
  const int fd = ::open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw Failure(QStringLiteral("cannot write the key file"));
  const QByteArray text = privateKey.toLatin1() + '\n';
  const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
  ::close(fd);
  if (!written) throw Failure(QStringLiteral("cannot write the key file"));
  return path;
}

int runBench(const netns::Rig& rig, const QString& workDir, int runs, int iperfSeconds) {
  const QString suffix = QString::number(::getpid() % 100000);
  const QString engineInterface = QStringLiteral("vwmb") + suffix;
  const QString handInterface = QStringLiteral("vwmh") + suffix;
  const QString hidden = QString::fromLatin1(netns::kHiddenAddress);
  const QString plain = QString::fromLatin1(netns::kServerAddress);
  const QString tunnelLocal = QString::fromLatin1(kClientTunnelAddress).section('/', 0, 0);
  const QString veth = QString::fromLatin1(netns::kClientAddress);

  // No DNS servers: both sides bring up the same interface, address, MTU and route.
  const ChannelMap request{{"server", plain},
                           {"port", int(netns::kWireGuardPort)},
                           {"protocol", "wireguard"},
                           {"username", "bench"},
                           {"password", ""},
                           {"serverPublicKey", rig.serverKeys().publicKey},
                           {"clientPrivateKey", rig.clientKeys().privateKey},
                           {"clientIpAddress", kClientTunnelAddress},
                           {"dnsServers", QStringList{}},
                           {"doh", QStringList{}},
                           {"dnsFallback", QStringList{}},
                           {"dnsStrategy", "doh_first"},
                           {"sessionCookie", ""},
                           {"routes", QStringList{kTunnelRoute}},
                           {"splitRouting", true}};

  std::unique_ptr<Engine> engine;
  try {
    IperfServer tunnelServer(rig.serverNs(), hidden);
    IperfServer plainServer(rig.serverNs(), plain);
    tunnelServer.start();
    plainServer.start();
    engine = std::make_unique<Engine>(workDir, engineInterface, rig.clientResolvConf());
    ByHandTunnel byHand(handInterface, writeKeyFile(workDir, rig.clientKeys().privateKey),
                        rig.serverKeys().publicKey);

    // Warm-up, not counted: both ways work, and the programs are in the page cache.
    engine->connect(request);
    QByteArray route;
    execute(QStringLiteral("ip"), {"-4", "route", "get", hidden}, &route);
    if (!route.contains(" dev " + engineInterface.toLatin1()))
      throw Failure(QStringLiteral("the hidden address is not routed into the tunnel: ") +
                    QString::fromLatin1(route).trimmed());
    engine->disconnect();
    byHand.up();
    byHand.down();

    std::vector<double> tunnelMbit, plainMbit, engineMs, handMs;
    for (int i = 1; i <= runs; ++i) {
      engineMs.push_back(engine->connect(request));
      tunnelMbit.push_back(iperf(hidden, iperfSeconds, tunnelLocal));
      engine->disconnect();
      plainMbit.push_back(iperf(plain, iperfSeconds, veth));
      handMs.push_back(byHand.up());
      byHand.down();
      std::fprintf(stderr,
                   "run %d/%d: tunnel %.0f Mbit/s, plain %.0f Mbit/s, engine %.1f ms, by hand "
                   "%.1f ms\n",
                   i, runs, tunnelMbit.back(), plainMbit.back(), engineMs.back(), handMs.back());
    }

    const Summary tunnel = summarize(tunnelMbit);
    const Summary direct = summarize(plainMbit);
    const Summary viaEngine = summarize(engineMs);
    const Summary manual = summarize(handMs);
    std::printf("%d runs, iperf3 -t %d, min / median / max\n", runs, iperfSeconds);
    std::printf("throughput through the tunnel:  %8.0f / %8.0f / %8.0f Mbit/s\n", tunnel.min,
                tunnel.median, tunnel.max);
    std::printf("throughput over the plain veth: %8.0f / %8.0f / %8.0f Mbit/s\n", direct.min,
                direct.median, direct.max);
    std::printf("throughput ratio tunnel/plain (medians): %.3f\n", tunnel.median / direct.median);
    std::printf("connect to connected, engine:   %8.1f / %8.1f / %8.1f ms\n", viaEngine.min,
                viaEngine.median, viaEngine.max);
    std::printf("same tunnel by hand (wg, ip):   %8.1f / %8.1f / %8.1f ms\n", manual.min,
                manual.median, manual.max);
    std::printf("bring-up ratio engine/by-hand (medians): %.2f\n",
                viaEngine.median / manual.median);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tunnel_bench: %s\n", error.what());
    if (engine && !interrupted) {
      const QString tail = engine->logTail();
      if (!tail.isEmpty()) std::fprintf(stderr, "engine log:\n%s\n", qPrintable(tail));
    }
    return interrupted ? 130 : 1;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int iperfSeconds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (runs < 1 || iperfSeconds < 1) {
    std::fprintf(stderr, "usage: tunnel_bench [RUNS] [IPERF_SECONDS]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tunnel_bench needs root (network namespaces)\n");
    return 2;
  }
  // An interrupt ends the run through the same clean-up as a failure.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);

  QTemporaryDir work;
  if (!work.isValid()) {
    std::fprintf(stderr, "tunnel_bench: no temporary folder\n");
    return 1;
  }
  removeStaleSockets();
  // The rig moves this thread into the client namespace: before QCoreApplication, so that no
  // thread of Qt's stays outside.
  netns::Rig rig;
  if (!rig.setUp(work.path(), netns::RigOptions())) {
    std::fprintf(stderr, "tunnel_bench: the network namespaces could not be set up: %s\n",
                 qPrintable(rig.problem()));
    rig.tearDown();
    return 1;
  }
  int code = 1;
  {
    QCoreApplication app(argc, argv);
    code = runBench(rig, work.path(), runs, iperfSeconds);
  }
  rig.tearDown();
  return code;
}
