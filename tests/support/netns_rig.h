#pragma once

// Two network namespaces joined by a veth pair, made and removed by the test itself: "server"
// (192.0.2.1, by default a WireGuard peer under wireguard-go, and a hidden address on its
// loopback, reachable only through a tunnel) and "client" (192.0.2.2, by default with its default
// route via 192.0.2.1), which the calling thread enters, so that everything the test starts after
// that is there too. On request (RigOptions) IPv6, public resolvers and a host on the client's
// local network too. Nothing touches the machine's own interfaces, routes or resolver.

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
#include "support/netns.h"

namespace netns {

inline constexpr char kServerAddress[] = "192.0.2.1";
inline constexpr char kClientAddress[] = "192.0.2.2";
inline constexpr char kHiddenAddress[] = "192.168.77.1";
inline constexpr quint16 kHiddenPort = 8080;
inline constexpr quint16 kWireGuardPort = 51820;
inline constexpr char kGreeting[] = "hello through the tunnel\n";
// The resolver the client's resolver file names before any tunnel: nothing answers there unless a
// test puts it in serverAddresses and runs a DnsResponder on it.
inline constexpr char kUplinkResolver[] = "192.0.2.53";
// With RigOptions::ipv6.
inline constexpr char kServerAddress6[] = "2001:db8:1::1";
inline constexpr char kClientAddress6[] = "2001:db8:1::2";
inline constexpr char kOutsideAddress6[] = "2001:db8:ff::1";
// With RigOptions::publicResolvers.
inline constexpr const char* kPublicResolvers[] = {"8.8.8.8", "1.1.1.1"};
// With RigOptions::lanHost.
inline constexpr char kLanHostAddress[] = "192.0.2.50";

// Runs a command to its end; its standard output, or a null array when it failed (said on
// standard error unless quiet: for a command that may fail).
inline QByteArray capture(const QString& program, const QStringList& arguments,
                          const QByteArray& input = {}, bool quiet = false) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return {};
  if (!input.isEmpty()) process.write(input);
  process.closeWriteChannel();
  if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    if (!quiet) {
      std::fprintf(stderr, "netns rig: %s %s failed: %s\n", qPrintable(program),
                   qPrintable(arguments.join(' ')), process.readAllStandardError().constData());
    }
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
  // "hello ADDRESS\n" with the client's address in place of the payload.
  bool sayPeer = false;
};

// The output of `ip ARGUMENTS` in this process's namespace.
inline QString ipText(const QStringList& arguments) {
  return QString::fromUtf8(capture(QStringLiteral("ip"), arguments));
}

// What a tunnel may change in this namespace, as text to compare before and after: routes of
// every table and rules (both families), links (without their hardware addresses), the
// reverse-path setting for marks and the resolver file.
inline QString networkState(const QString& resolvConf) {
  QFile resolv(resolvConf);
  resolv.open(QIODevice::ReadOnly);
  QFile mark(QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark"));
  mark.open(QIODevice::ReadOnly);
  // The firewall's tables, but for a leak counter's, whose counts change.
  QString tables;
  for (const QByteArray& line : capture(QStringLiteral("nft"), {"list", "tables"}).split('\n')) {
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 3 || words[2] == "vwmprobe") continue;
    tables += QString::fromUtf8(
        capture(QStringLiteral("nft"),
                {"list", "table", QString::fromUtf8(words[1]), QString::fromUtf8(words[2])}));
  }
  return tables + ipText({"-4", "route", "show", "table", "all"}) +
         ipText({"-6", "route", "show", "table", "all"}) + ipText({"-4", "rule", "show"}) +
         ipText({"-6", "rule", "show"}) +
         ipText({"-o", "link", "show"}).remove(QRegularExpression("link/\\S+ \\S+ brd \\S+")) +
         QStringLiteral("src_valid_mark ") + QString::fromLatin1(mark.readAll()) +
         QString::fromUtf8(resolv.readAll());
}

// The lines one state has that the other lacks, for a failure message.
inline QString stateDifference(const QString& before, const QString& after) {
  QStringList gone = before.split(QLatin1Char('\n'));
  QStringList added = after.split(QLatin1Char('\n'));
  for (const QString& line : before.split(QLatin1Char('\n'))) {
    if (added.removeOne(line)) gone.removeOne(line);
  }
  return QStringLiteral("gone: [%1]\nadded: [%2]")
      .arg(gone.join(QLatin1String(" | ")), added.join(QLatin1String(" | ")));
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
          QByteArray payload = settings.payload;
          if (settings.sayPeer) {
            char from[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
            payload = QByteArray("hello ") + from + '\n';
          }
          if (sendAll(connection, payload.constData(), payload.size()) && settings.echo) {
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

// A WireGuard key pair from wg (wireguard-tools).
inline Keys makeKeys() {
  Keys keys;
  std::string text;
  if (!netns::output({"wg", "genkey"}, &text)) return keys;
  keys.privateKey = QString::fromStdString(text).trimmed();
  if (!netns::output({"wg", "pubkey"}, &text, keys.privateKey.toStdString() + "\n")) return keys;
  keys.publicKey = QString::fromStdString(text).trimmed();
  return keys;
}

// What a Rig makes besides the two namespaces and the veth pair between them.
struct RigOptions {
  // A wireguard-go peer in the server namespace (10.77.0.1/24, port kWireGuardPort) that knows
  // the client's keys.
  bool wireGuard = true;
  // The client's default route via the server; without it only the veth's subnet is reachable.
  bool defaultRoute = true;
  // More addresses of the server on the veth (/24) and on its loopback (/32).
  QStringList serverAddresses;
  QStringList hiddenAddresses{QString::fromLatin1(kHiddenAddress)};
  // Permanent neighbour entries on the client's veth (address, MAC): hosts that swallow every
  // packet.
  QList<std::pair<QString, QString>> silentNeighbours;
  // IPv6 on the veth pair too (kServerAddress6, kClientAddress6, /64; with defaultRoute the
  // client's IPv6 default route via the server) and a host beyond the server, kOutsideAddress6 on
  // its loopback.
  bool ipv6 = false;
  // kPublicResolvers on the server's loopback, reachable from the client outside any tunnel (with
  // defaultRoute), as the real ones are from a network: for a DnsResponder on each.
  bool publicResolvers = false;
  // kLanHostAddress on the server's veth end: a host on the client's own network that is not its
  // gateway, a printer or an office server.
  bool lanHost = false;

  static RigOptions withoutWireGuard() {
    RigOptions options;
    options.wireGuard = false;
    return options;
  }
};

// The two namespaces and, when asked for, the server's WireGuard peer. Made before any thread
// exists (nothing here needs QCoreApplication); removed by the destructor, and a run killed before
// it could clean up is cleaned up by its janitor or by the next run.
class Rig {
 public:
  Rig() : _namespaces({"vwmcli", "vwmsrv"}), _id(QString::fromStdString(_namespaces.id())) {}

  QString clientNs() const { return QString::fromStdString(_namespaces.name(0)); }
  QString serverNs() const { return QString::fromStdString(_namespaces.name(1)); }
  QString clientResolvConf() const {
    return QStringLiteral("/etc/netns/") + clientNs() + QStringLiteral("/resolv.conf");
  }
  QString clientVeth() const { return QStringLiteral("vwmc") + _id; }
  QString serverVeth() const { return QStringLiteral("vwmv") + _id; }
  QString serverWireGuard() const { return QStringLiteral("vwms") + _id; }
  const Keys& serverKeys() const { return _serverKeys; }
  const Keys& clientKeys() const { return _clientKeys; }
  // Why setUp() failed.
  QString problem() const { return QString::fromStdString(_namespaces.problem()) + _problem; }
  // Removed with the namespaces, also by the janitor.
  void alsoRemove(const QString& path) { _namespaces.alsoRemove(path.toStdString()); }

  // Sets everything up and moves the calling thread into the client namespace. workDir holds the
  // server's WireGuard key.
  bool setUp(const QString& workDir, const RigOptions& options = {}) {
    if (!_namespaces.create()) return false;
    const std::string server = serverNs().toStdString();
    const std::string client = clientNs().toStdString();
    const std::string clientLink = clientVeth().toStdString();
    const std::string serverLink = serverVeth().toStdString();
    // The client's own resolver file, which `ip netns exec` puts over /etc/resolv.conf.
    QDir().mkpath(QStringLiteral("/etc/netns/") + clientNs());
    QFile resolv(clientResolvConf());
    if (!resolv.open(QIODevice::WriteOnly)) return fail("cannot write " + clientResolvConf());
    resolv.write(QByteArray("# the client namespace's resolver before any tunnel\nnameserver ") +
                 kUplinkResolver + '\n');
    resolv.close();
    // IPv6 addresses final at once (no duplicate detection): what a test compares before and
    // after must not change by itself.
    for (const std::string& name : {client, server}) {
      for (const char* scope : {"all", "default"}) {
        if (netns::run(
                {"ip", "netns", "exec", name, "sh", "-c",
                 std::string("echo 0 > /proc/sys/net/ipv6/conf/") + scope + "/accept_dad"}) != 0)
          return fail(QStringLiteral("cannot turn IPv6 duplicate detection off"));
      }
    }
    std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", clientLink, "netns", client, "type", "veth", "peer", "name",
         serverLink, "netns", server},
        {"ip", "-n", client, "link", "set", "lo", "up"},
        {"ip", "-n", client, "addr", "add", std::string(kClientAddress) + "/24", "dev", clientLink},
        {"ip", "-n", client, "link", "set", clientLink, "up"},
        {"ip", "-n", server, "link", "set", "lo", "up"},
        {"ip", "-n", server, "addr", "add", std::string(kServerAddress) + "/24", "dev", serverLink},
        {"ip", "-n", server, "link", "set", serverLink, "up"},
    };
    if (options.defaultRoute)
      steps.push_back({"ip", "-n", client, "route", "add", "default", "via", kServerAddress});
    for (const QString& address : options.serverAddresses)
      steps.push_back(
          {"ip", "-n", server, "addr", "add", address.toStdString() + "/24", "dev", serverLink});
    for (const QString& address : options.hiddenAddresses)
      steps.push_back(
          {"ip", "-n", server, "addr", "add", address.toStdString() + "/32", "dev", "lo"});
    for (const auto& [address, mac] : options.silentNeighbours)
      steps.push_back({"ip", "-n", client, "neigh", "add", address.toStdString(), "lladdr",
                       mac.toStdString(), "dev", clientLink, "nud", "permanent"});
    if (options.ipv6) {
      steps.push_back({"ip", "-n", client, "-6", "addr", "add",
                       std::string(kClientAddress6) + "/64", "dev", clientLink});
      steps.push_back({"ip", "-n", server, "-6", "addr", "add",
                       std::string(kServerAddress6) + "/64", "dev", serverLink});
      steps.push_back({"ip", "-n", server, "-6", "addr", "add",
                       std::string(kOutsideAddress6) + "/128", "dev", "lo"});
      if (options.defaultRoute)
        steps.push_back(
            {"ip", "-n", client, "-6", "route", "add", "default", "via", kServerAddress6});
    }
    if (options.publicResolvers) {
      for (const char* address : kPublicResolvers)
        steps.push_back(
            {"ip", "-n", server, "addr", "add", std::string(address) + "/32", "dev", "lo"});
    }
    if (options.lanHost)
      steps.push_back({"ip", "-n", server, "addr", "add", std::string(kLanHostAddress) + "/24",
                       "dev", serverLink});
    for (const std::vector<std::string>& step : steps) {
      if (netns::run(step) != 0) {
        std::string words;
        for (const std::string& word : step) words += " " + word;
        return fail(QStringLiteral("failed:") + QString::fromStdString(words));
      }
    }
    // What networkState() shows must be final before a test first reads it.
    bool settledNow = false;
    for (int i = 0; i < 200 && !settledNow; ++i) {
      settledNow = settled(client, clientLink) && settled(server, serverLink);
      if (!settledNow) ::usleep(50000);
    }
    if (!settledNow)
      return fail(QStringLiteral("the veth pair did not come up with IPv6 link-local addresses"));

    if (options.wireGuard) {
      _serverKeys = makeKeys();
      _clientKeys = makeKeys();
      if (_serverKeys.publicKey.isEmpty() || _clientKeys.publicKey.isEmpty())
        return fail(QStringLiteral("wg genkey/pubkey failed (wireguard-tools)"));
      _keyFile = workDir + QStringLiteral("/server.key");
      QFile key(_keyFile);
      if (!key.open(QIODevice::WriteOnly)) return fail("cannot write " + _keyFile);
      key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
      key.write(_serverKeys.privateKey.toLatin1() + '\n');
      key.close();
      if (!startServerWireGuard()) return fail(QStringLiteral("wireguard-go did not start"));
    }
    return _namespaces.enter(0);
  }

  ~Rig() { tearDown(); }

  void tearDown() {
    if (_wireGuardPid > 0) {
      ::kill(_wireGuardPid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(_wireGuardPid, &status, WNOHANG) == 0; ++i)
        ::usleep(50000);
      if (::waitpid(_wireGuardPid, &status, WNOHANG) == 0) {
        ::kill(_wireGuardPid, SIGKILL);
        ::waitpid(_wireGuardPid, &status, 0);
      }
      _wireGuardPid = -1;
    }
    _namespaces.remove();
  }

 private:
  bool fail(const QString& problem) {
    _problem = problem;
    return false;
  }

  // Whether a link is as it stays: the kernel brings its operational state, its IPv6 link-local
  // address and that address's routes in only after `ip link set up` has returned (the addresses
  // at once, without duplicate detection, but still from a work queue).
  static bool settled(const std::string& name, const std::string& link) {
    std::string state;
    std::string routes;
    return netns::output({"ip", "-n", name, "-o", "link", "show", "dev", link}, &state) &&
           state.find(" state UP ") != std::string::npos &&
           netns::output({"ip", "-n", name, "-6", "route", "show", "table", "local", "dev", link},
                         &routes) &&
           routes.find("local fe80::") != std::string::npos;
  }

  bool startServerWireGuard() {
    const std::string name = serverWireGuard().toStdString();
    const std::vector<std::string> arguments = {
        "ip", "netns", "exec", serverNs().toStdString(), "wireguard-go", "-f", name};
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&_wireGuardPid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      _wireGuardPid = -1;
      return false;
    }
    // Its control socket is the machine's, outside the namespaces: removed by the janitor too.
    const QString socket = QStringLiteral("/var/run/wireguard/") + serverWireGuard() + ".sock";
    alsoRemove(socket);
    for (int i = 0; i < 100 && !QFile::exists(socket); ++i) ::usleep(50000);
    const std::string server = serverNs().toStdString();
    return netns::run({"wg", "set", name, "private-key", _keyFile.toStdString(), "listen-port",
                       std::to_string(kWireGuardPort), "peer", _clientKeys.publicKey.toStdString(),
                       "allowed-ips", "10.77.0.10/32"}) == 0 &&
           netns::run({"ip", "-n", server, "addr", "add", "10.77.0.1/24", "dev", name}) == 0 &&
           netns::run({"ip", "-n", server, "link", "set", name, "up"}) == 0;
  }

  Namespaces _namespaces;
  QString _id;
  QString _problem;
  Keys _serverKeys;
  Keys _clientKeys;
  QString _keyFile;
  pid_t _wireGuardPid = -1;
};

// The engine service under test, started in this process's namespace; its output is kept.
class EngineProcess {
 public:
  ~EngineProcess() { stop(); }

  // Starts it and waits until it listens; false when it does not (output() says why).
  bool start(const QString& program, const QStringList& arguments) {
    _process.setProcessChannelMode(QProcess::MergedChannels);
    // Its whole log, whatever the suite's own rules: tests read it (and check it for secrets).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("varrowmede.*=true"));
    _process.setProcessEnvironment(environment);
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

  qint64 pid() const { return _process.processId(); }

 private:
  QProcess _process;
  QByteArray _output;
};

// main() of a suite that runs in the client namespace: sets the rig up before anything else
// runs (root only; in CI as root a rig that cannot be made fails the suite), runs the suite,
// tears the rig down.
template <typename Suite>
int runInNamespaces(int argc, char* argv[], Rig*& slot, const RigOptions& options = {}) {
  QTemporaryDir work;
  Rig networks;
  if (!networks.setUp(work.path(), options))
    return cannotRun(
        argv[0], "the network namespaces could not be set up: " + networks.problem().toStdString());
  QCoreApplication app(argc, argv);
  slot = &networks;
  int code = 0;
  {
    Suite suite;
    code = QTest::qExec(&suite, argc, argv);
  }
  networks.tearDown();
  slot = nullptr;
  return code;
}

}  // namespace netns
