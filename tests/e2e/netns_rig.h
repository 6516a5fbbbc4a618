#pragma once

// Two network namespaces joined by a veth pair, made and removed by the test itself: "server"
// (192.0.2.1, a WireGuard peer under wireguard-go, and 192.168.77.1 on its loopback, reachable
// only through the tunnel) and "client" (192.0.2.2, default route via 192.0.2.1), where the test
// process itself runs from the start of main on, so that everything it starts is there too.
// Nothing touches the machine's own interfaces, routes or resolver.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace netns {

inline constexpr char kServerAddress[] = "192.0.2.1";
inline constexpr char kClientAddress[] = "192.0.2.2";
inline constexpr char kHiddenAddress[] = "192.168.77.1";
inline constexpr quint16 kHiddenPort = 8080;
inline constexpr quint16 kWireGuardPort = 51820;
inline constexpr char kGreeting[] = "hello through the tunnel\n";

// Runs a command to its end; its standard output, or a null array when it failed.
inline QByteArray capture(const QString& program, const QStringList& arguments,
                          const QByteArray& input = {}) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return {};
  if (!input.isEmpty()) process.write(input);
  process.closeWriteChannel();
  if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    std::fprintf(stderr, "netns rig: %s %s failed: %s\n", qPrintable(program),
                 qPrintable(arguments.join(' ')), process.readAllStandardError().constData());
    return {};
  }
  QByteArray out = process.readAllStandardOutput();
  return out.isNull() ? QByteArray("") : out;
}

inline bool ok(const QString& program, const QStringList& arguments) {
  return !capture(program, arguments).isNull();
}

// Where a HiddenService listens, whom it answers and with what. The defaults are the WireGuard
// rig's: the greeting, to clients from the tunnel block 10.77.0.0/16.
struct HiddenServiceSettings {
  const char* address = kHiddenAddress;
  quint16 port = kHiddenPort;
  quint32 acceptedBlock = 0x0a4d0000u;  // 10.77.0.0
  quint32 acceptedMask = 0xffff0000u;   // /16
  QByteArray payload = QByteArray(kGreeting);
  // After the payload, send back whatever the client sends until it shuts its side down.
  bool echo = false;
};

// The output of `ip ARGUMENTS` in this process's namespace.
inline QString ipText(const QStringList& arguments) {
  return QString::fromUtf8(capture(QStringLiteral("ip"), arguments));
}

// What a tunnel may change in this namespace, as text to compare before and after: routes of
// every table, rules, links (without their hardware addresses) and the resolver file.
inline QString networkState(const QString& resolvConf) {
  QFile resolv(resolvConf);
  resolv.open(QIODevice::ReadOnly);
  return ipText({"-4", "route", "show", "table", "all"}) + ipText({"rule", "show"}) +
         ipText({"-o", "link", "show"}).remove(QRegularExpression("link/\\S+ \\S+ brd \\S+")) +
         QString::fromUtf8(resolv.readAll());
}

// What a service behind the server says first, or an empty array when it cannot be reached.
inline QByteArray greeting(const char* address = kHiddenAddress, quint16 port = kHiddenPort) {
  QTcpSocket socket;
  socket.connectToHost(QString::fromLatin1(address), port);
  if (!socket.waitForConnected(2000)) return {};
  if (!socket.waitForReadyRead(2000)) return {};
  return socket.readAll();
}

// A TCP service on the server's hidden address: a thread of this process that joined the server's
// namespace, answering each connection once.
class HiddenService {
 public:
  bool start(const QString& namespacePath) { return start(namespacePath, HiddenServiceSettings()); }

  bool start(const QString& namespacePath, const HiddenServiceSettings& settings) {
    const int nsFd = ::open(QFile::encodeName(namespacePath).constData(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return false;
    std::atomic<int> ready{0};
    _thread = std::thread([this, nsFd, &ready, settings] {
      if (::setns(nsFd, CLONE_NEWNET) != 0) {
        ready = -1;
        return;
      }
      _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(settings.port);
      ::inet_pton(AF_INET, settings.address, &address.sin_addr);
      if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(_listener, 8) != 0) {
        ready = -1;
        return;
      }
      ready = 1;
      while (true) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int connection = ::accept(_listener, reinterpret_cast<sockaddr*>(&peer), &size);
        if (connection < 0) return;  // shut down
        // The server routes the veth's traffic to its own addresses too: only a client that came
        // through the tunnel (from its tunnel address) is answered.
        if ((ntohl(peer.sin_addr.s_addr) & settings.acceptedMask) == settings.acceptedBlock) {
          // A client that stops reading must not hold the thread (and the test's end) forever.
          const timeval limit{10, 0};
          ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          if (sendAll(connection, settings.payload.constData(), settings.payload.size()) &&
              settings.echo) {
            char buffer[65536];
            ssize_t received;
            while ((received = ::recv(connection, buffer, sizeof buffer, 0)) > 0 &&
                   sendAll(connection, buffer, received)) {
            }
          }
        }
        ::close(connection);
      }
    });
    while (ready == 0) std::this_thread::yield();
    ::close(nsFd);
    return ready == 1;
  }

  static bool sendAll(int connection, const char* data, qsizetype size) {
    while (size > 0) {
      const ssize_t sent = ::send(connection, data, static_cast<size_t>(size), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= sent;
    }
    return true;
  }

  ~HiddenService() {
    if (_listener >= 0) ::shutdown(_listener, SHUT_RDWR);
    if (_thread.joinable()) _thread.join();
    if (_listener >= 0) ::close(_listener);
  }

 private:
  std::thread _thread;
  int _listener = -1;
};

struct Keys {
  QString privateKey;
  QString publicKey;
};

inline Keys makeKeys() {
  Keys keys;
  keys.privateKey = QString::fromLatin1(capture(QStringLiteral("wg"), {"genkey"}).trimmed());
  keys.publicKey = QString::fromLatin1(
      capture(QStringLiteral("wg"), {"pubkey"}, keys.privateKey.toLatin1() + '\n').trimmed());
  return keys;
}

// The two namespaces and the server's WireGuard peer. Made in main before any thread exists;
// removed by the destructor, and a run killed before it could clean up is cleaned by the next.
class Rig {
 public:
  Rig() : _id(QString::number(::getpid())) {}

  QString clientNs() const { return QStringLiteral("vwmcli-") + _id; }
  QString serverNs() const { return QStringLiteral("vwmsrv-") + _id; }
  QString clientResolvConf() const {
    return QStringLiteral("/etc/netns/") + clientNs() + QStringLiteral("/resolv.conf");
  }
  QString clientVeth() const { return QStringLiteral("vwmc") + _id; }
  QString serverWireGuard() const { return QStringLiteral("vwms") + _id; }
  const Keys& serverKeys() const { return _serverKeys; }
  const Keys& clientKeys() const { return _clientKeys; }

  // Sets everything up and moves this process into the client namespace. Without WireGuard there
  // is no wireguard-go peer (and no keys), for tests of other tunnels.
  bool setUp(const QString& workDir, bool withWireGuard = true) {
    removeStale();
    startJanitor();
    _made = true;
    const QString server = serverNs();
    const QString client = clientNs();
    const QString serverVeth = QStringLiteral("vwmv") + _id;
    const QString ip = QStringLiteral("ip");
    if (!ok(ip, {"netns", "add", server}) || !ok(ip, {"netns", "add", client})) return false;
    // The client's own resolver file, which `ip netns exec` puts over /etc/resolv.conf.
    QDir().mkpath(QStringLiteral("/etc/netns/") + client);
    QFile resolv(clientResolvConf());
    if (!resolv.open(QIODevice::WriteOnly)) return false;
    resolv.write("# the client namespace's resolver before any tunnel\nnameserver 192.0.2.53\n");
    resolv.close();
    const QList<QStringList> steps = {
        {"link", "add", clientVeth(), "netns", client, "type", "veth", "peer", "name", serverVeth,
         "netns", server},
        {"-n", client, "link", "set", "lo", "up"},
        {"-n", client, "addr", "add", QString::fromLatin1(kClientAddress) + "/24", "dev",
         clientVeth()},
        {"-n", client, "link", "set", clientVeth(), "up"},
        {"-n", client, "route", "add", "default", "via", kServerAddress},
        {"-n", server, "link", "set", "lo", "up"},
        {"-n", server, "addr", "add", QString::fromLatin1(kHiddenAddress) + "/32", "dev", "lo"},
        {"-n", server, "addr", "add", QString::fromLatin1(kServerAddress) + "/24", "dev",
         serverVeth},
        {"-n", server, "link", "set", serverVeth, "up"},
    };
    for (const QStringList& step : steps) {
      if (!ok(ip, step)) return false;
    }

    if (withWireGuard) {
      _serverKeys = makeKeys();
      _clientKeys = makeKeys();
      if (_serverKeys.publicKey.isEmpty() || _clientKeys.publicKey.isEmpty()) return false;
      _keyFile = workDir + QStringLiteral("/server.key");
      QFile key(_keyFile);
      if (!key.open(QIODevice::WriteOnly)) return false;
      key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
      key.write(_serverKeys.privateKey.toLatin1() + '\n');
      key.close();
      if (!startServerWireGuard()) return false;
    }

    const int nsFd = ::open(QFile::encodeName(QStringLiteral("/run/netns/") + client).constData(),
                            O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) return false;
    ::close(nsFd);
    return true;
  }

  bool startServerWireGuard() {
    const QString server = serverNs();
    const QString name = serverWireGuard();
    _wireGuard.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _wireGuard.start(QStringLiteral("ip"), {"netns", "exec", server, "wireguard-go", "-f", name});
    if (!_wireGuard.waitForStarted(10000)) return false;
    for (int i = 0; i < 100 && !QFile::exists("/var/run/wireguard/" + name + ".sock"); ++i)
      ::usleep(50000);
    return ok("wg",
              {"set", name, "private-key", _keyFile, "listen-port", QString::number(kWireGuardPort),
               "peer", _clientKeys.publicKey, "allowed-ips", "10.77.0.10/32"}) &&
           ok("ip", {"-n", server, "addr", "add", "10.77.0.1/24", "dev", name}) &&
           ok("ip", {"-n", server, "link", "set", name, "up"});
  }

  ~Rig() { tearDown(); }

  void tearDown() {
    if (!_made) return;
    _made = false;
    if (_wireGuard.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(_wireGuard.processId()), SIGTERM);
      if (!_wireGuard.waitForFinished(5000)) {
        _wireGuard.kill();
        _wireGuard.waitForFinished(5000);
      }
    }
    remove(_id);
  }

 private:
  // Namespaces (and wireguard-go sockets) are shared with the machine: remove what a run with the
  // given id made.
  static void remove(const QString& id) {
    for (const char* prefix : {"vwmcli-", "vwmsrv-"}) {
      const QString name = QString::fromLatin1(prefix) + id;
      // What still runs there was started by this test (the demo, the engine, wireguard-go).
      for (const QByteArray& pid :
           capture(QStringLiteral("ip"), {"netns", "pids", name}).split('\n'))
        if (pid.toInt() > 0 && pid.toInt() != ::getpid()) ::kill(pid.toInt(), SIGKILL);
      QProcess::execute(QStringLiteral("ip"), {"netns", "del", name});
      QDir(QStringLiteral("/etc/netns/") + name).removeRecursively();
    }
    QFile::remove(QStringLiteral("/var/run/wireguard/vwms") + id + QStringLiteral(".sock"));
  }

  // A child that outlives a crash or a kill of this process: when the pipe closes (this process
  // ended, however), it ends what still runs in the namespaces and removes them.
  void startJanitor() {
    const QByteArray id = _id.toLatin1();
    const QByteArray script =
        "for n in vwmcli-" + id + " vwmsrv-" + id +
        "; do p=$(ip netns pids $n 2>/dev/null); [ -n \"$p\" ] && kill -9 $p; "
        "ip netns del $n 2>/dev/null; rm -rf /etc/netns/$n; done; "
        "rm -f /var/run/wireguard/vwms" +
        id + ".sock";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[1]);
      ::setsid();  // not in the test's process group: a signal to the run does not reach it
      const int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      char byte;
      while (::read(pipeFds[0], &byte, 1) != 0) {
      }
      ::execl("/bin/sh", "sh", "-c", script.constData(), static_cast<char*>(nullptr));
      ::_exit(0);
    }
    ::close(pipeFds[0]);
    ::fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);  // held by this process alone
  }

  // Leftovers of an earlier run of this test that was killed before it could clean up.
  static void removeStale() {
    const QStringList names = QDir(QStringLiteral("/run/netns")).entryList(QDir::Files);
    for (const QString& name : names) {
      if (!name.startsWith(QLatin1String("vwmcli-")) && !name.startsWith(QLatin1String("vwmsrv-")))
        continue;
      const QString id = name.mid(7);
      if (!QFile::exists(QStringLiteral("/proc/") + id)) remove(id);
    }
  }

  QString _id;
  bool _made = false;
  Keys _serverKeys;
  Keys _clientKeys;
  QString _keyFile;
  QProcess _wireGuard;
};

// The engine service under test, started in this process's namespace; its output is kept.
class EngineProcess {
 public:
  ~EngineProcess() { stop(); }

  // Starts it and waits until it listens; false when it does not (output() says why).
  bool start(const QString& program, const QStringList& arguments) {
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _output.clear();
    _process.start(program, arguments);
    if (!_process.waitForStarted(15000)) return false;
    const bool listening = QTest::qWaitFor(
        [this] {
          return output().contains("listening on") || _process.state() == QProcess::NotRunning;
        },
        15000);
    return listening && _process.state() == QProcess::Running;
  }

  // SIGTERM (the engine takes its tunnel down), then SIGKILL if it does not end.
  void stop() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.terminate();
    if (!_process.waitForFinished(10000)) {
      _process.kill();
      _process.waitForFinished(5000);
    }
    output();
  }

  // As a crash would: nothing is cleaned up.
  bool kill() {
    ::kill(static_cast<pid_t>(_process.processId()), SIGKILL);
    return _process.waitForFinished(5000);
  }

  const QByteArray& output() {
    _output += _process.readAll();
    return _output;
  }

 private:
  QProcess _process;
  QByteArray _output;
};

// main() of a suite that runs in the client namespace: sets the rig up (root only), runs the
// suite, tears the rig down.
template <typename Suite>
int runInNamespaces(int argc, char* argv[], Rig*& slot, bool withWireGuard) {
  QCoreApplication app(argc, argv);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s needs root (network namespaces); skipped\n", argv[0]);
    return 0;
  }
  QTemporaryDir work;
  Rig networks;
  const bool ready = networks.setUp(work.path(), withWireGuard);
  slot = &networks;
  int code = 1;
  if (ready) {
    Suite suite;
    code = QTest::qExec(&suite, argc, argv);
  } else {
    std::fprintf(stderr, "%s: the network namespaces could not be set up\n", argv[0]);
  }
  networks.tearDown();
  slot = nullptr;
  return code;
}

}  // namespace netns
