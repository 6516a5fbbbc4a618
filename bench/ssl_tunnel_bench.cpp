// A real SSL-VPN tunnel through the engine service against the plain path and Debian's openconnect,
// in the network namespaces of tests/support/netns_rig.h (root only). In the server namespace:
// ocserv (tests/e2e/ocserv_rig.h), the demo service's gateway as its TLS front on 192.0.2.1, and
// two iperf3 servers, one on 192.168.88.1 (on the namespace's loopback, routed by ocserv into its
// tunnels) and one on the veth address 192.0.2.1. From the client namespace, where this program
// runs, iperf3 measures the throughput
//   1. through the engine's SSL tunnel (libopenconnect) to 192.168.88.1,
//   2. over the same veth pair without any tunnel to 192.0.2.1,
//   3. through the openconnect command-line client's tunnel over the same front to 192.168.88.1,
// each tunnel opened with a fresh cookie of the front's web sign-in (a cookie serves one session)
// and configured alike: the address, MTU and route ocserv pushes. Each run measures the three
// sides in turn, after one warm-up round that is not counted; every result must come from the
// expected local address (the tunnel's, from ocserv's pool 10.88.0.0/24, or the veth's). The
// summary gives min / median / max of each side over the runs and the ratios of the medians.
// Usage: ssl_tunnel_bench [RUNS] [IPERF_SECONDS]   (defaults 5 and 5; run by
// bench/ssl_tunnel_vs_plain.sh)
// Everything it starts lives in the two namespaces and is ended, by its process id, before they
// are removed, also after a failure or an interrupt (SIGINT, SIGTERM, SIGHUP). The cookies go to
// the engine over its socket and to openconnect on its standard input, never on a command line or
// an output line.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/services/local_socket_transport.h"
#include "ocserv_rig.h"
#include "support/netns_rig.h"
#include "test_util.h"

namespace {

constexpr int kStatusPollMs = 5;
constexpr int kConnectLimitMs = 20000;
constexpr int kStartLimitMs = 15000;
constexpr int kStopLimitMs = 5000;
constexpr int kWebLimitMs = 10000;
constexpr quint16 kIperfPort = 5201;
constexpr quint16 kOcservPort = 4443;
constexpr int kWarmUpSeconds = 1;
// Behind the server, routed by ocserv into its tunnels (its default "route").
constexpr char kHiddenAddress[] = "192.168.88.1";
// ocserv's address pool (its default "ipv4-network", 10.88.0.0/24).
constexpr char kPoolPrefix[] = "10.88.0.";
// The demo's own default account; ocserv gets the same one (its password through ocpasswd's
// standard input).
constexpr char kUser[] = "demo";
constexpr char kPassword[] = "demo-pass";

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

// Ends a process of ours by its id: the signal given (SIGTERM by default), then SIGKILL when it
// does not go.
void stop(QProcess& process, int signal = SIGTERM) {
  if (process.state() == QProcess::NotRunning) return;
  ::kill(static_cast<pid_t>(process.processId()), signal);
  if (process.waitForFinished(kStopLimitMs)) return;
  process.kill();
  process.waitForFinished(kStopLimitMs);
}

// The last lines of a log file, with a secret masked should it be there.
QString fileTail(const QString& path, const QByteArray& secret = {}) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray text = file.readAll().trimmed();
  if (!secret.isEmpty()) text.replace(secret, "[masked]");
  const QList<QByteArray> lines = text.split('\n');
  return QString::fromLocal8Bit(lines.mid(std::max<qsizetype>(0, lines.size() - 15)).join('\n'));
}

// An empty log file only its owner may read; a process's output goes there.
QString privateLog(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw Failure(QStringLiteral("cannot write %1").arg(path));
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return path;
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

// The hidden address must be routed into the given tunnel, whose address must be one of ocserv's
// pool: that address, which iperf3's connections through the tunnel must come from.
QString checkTunnel(const QString& interface, const QString& address) {
  QByteArray route;
  execute(QStringLiteral("ip"), {"-4", "route", "get", QString::fromLatin1(kHiddenAddress)},
          &route);
  if (!route.contains(" dev " + interface.toLatin1() + ' '))
    throw Failure(QStringLiteral("%1 is not routed into %2: %3")
                      .arg(QString::fromLatin1(kHiddenAddress), interface,
                           QString::fromLatin1(route).trimmed()));
  if (!address.startsWith(QLatin1String(kPoolPrefix)))
    throw Failure(QStringLiteral("%1 has the address \"%2\", not one of ocserv's pool")
                      .arg(interface, address));
  return address;
}

// The IPv4 address an interface has, without its prefix length.
QString interfaceAddress(const QString& interface) {
  QByteArray out;
  execute(QStringLiteral("ip"), {"-4", "-o", "addr", "show", "dev", interface}, &out);
  return QRegularExpression(QStringLiteral("inet (\\d+\\.\\d+\\.\\d+\\.\\d+)/"))
      .match(QString::fromLatin1(out))
      .captured(1);
}

// The demo service in the server namespace, its gateway the TLS front of ocserv on the server's
// address; its output in a file.
class DemoFront {
 public:
  ~DemoFront() { stop(_process); }

  void start(const QString& workDir, const QString& serverNs, const QString& ocservCa) {
    _log = privateLog(workDir + QStringLiteral("/demo.log"));
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setStandardOutputFile(_log);
    const QString server = QString::fromLatin1(netns::kServerAddress);
    // `ip netns exec` becomes the demo itself: the process id is the demo's.
    _process.start(QStringLiteral("ip"), {"netns",
                                          "exec",
                                          serverNs,
                                          QStringLiteral(VARROWMEDE_DEMO_PATH),
                                          "--backend-port",
                                          "0",
                                          "--gateway-port",
                                          "0",
                                          "--doh-port",
                                          "0",
                                          "--pages-port",
                                          "0",
                                          "--route-blocks",
                                          "0",
                                          "--data-dir",
                                          workDir + QStringLiteral("/demo"),
                                          "--listen-address",
                                          server,
                                          "--ocserv",
                                          QStringLiteral("%1:%2").arg(server).arg(kOcservPort),
                                          "--ocserv-ca",
                                          ocservCa});
    if (!_process.waitForStarted(10000))
      throw Failure(QStringLiteral("the demo service could not be started: ") +
                    _process.errorString());
    QElapsedTimer timer;
    timer.start();
    while (!said().contains(QLatin1String("demo-service: ready"))) {
      checkInterrupted();
      if (_process.state() == QProcess::NotRunning || timer.elapsed() > kStartLimitMs)
        throw Failure(QStringLiteral("the demo service did not come up:\n") + fileTail(_log));
      _process.waitForFinished(50);
    }
    const QString text = said();
    const QRegularExpressionMatch front =
        QRegularExpression(QStringLiteral("demo-service: (?:ocserv front|gateway) "
                                          "(https://192\\.0\\.2\\.1:\\d+)"))
            .match(text);
    _ca = QRegularExpression(QStringLiteral("demo-service: ca (\\S+)")).match(text).captured(1);
    if (!front.hasMatch() || _ca.isEmpty())
      throw Failure(QStringLiteral("the demo service did not name its front on %1:\n%2")
                        .arg(server, fileTail(_log)));
    _url = QUrl(front.captured(1) + QLatin1Char('/'));
  }

  const QUrl& url() const { return _url; }
  const QString& caFile() const { return _ca; }
  QString said() const {
    QFile file(_log);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // The front's web sign-in as a client makes it: the page with its csrf token, then the form.
  // The value of the fresh "webvpn" cookie (one session's worth); never printed.
  QByteArray freshCookie() const {
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    const QByteArray page = fetch(network, QStringLiteral("/+CSCOE+/logon.html"), {}).first;
    const QString token =
        QRegularExpression(QStringLiteral("name=\"csrf_token\"[^>]*value=\"([^\"]*)\""))
            .match(QString::fromUtf8(page))
            .captured(1);
    if (token.isEmpty()) throw Failure(QStringLiteral("the sign-in page has no csrf token"));
    const QByteArray form =
        "tgroup=&next=&tgcookieset=&csrf_token=" + QUrl::toPercentEncoding(token) +
        "&username=" + kUser +
        "&password=" + QUrl::toPercentEncoding(QString::fromLatin1(kPassword)) + "&Login=Login";
    const QList<QNetworkCookie> cookies =
        fetch(network, QStringLiteral("/+webvpn+/index.html"), form).second;
    for (const QNetworkCookie& cookie : cookies) {
      if (cookie.name() == "webvpn" && !cookie.value().isEmpty()) return cookie.value();
    }
    throw Failure(QStringLiteral("the front's sign-in gave no session cookie"));
  }

 private:
  // A GET (form null) or a form POST to the front over verified TLS (the demo's authority).
  std::pair<QByteArray, QList<QNetworkCookie>> fetch(QNetworkAccessManager& network,
                                                     const QString& path,
                                                     const QByteArray& form) const {
    QNetworkRequest request(_url.resolved(QUrl(path)));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(_ca);
    request.setSslConfiguration(tls);
    std::unique_ptr<QNetworkReply> reply;
    if (form.isNull()) {
      reply.reset(network.get(request));
    } else {
      request.setHeader(QNetworkRequest::ContentTypeHeader,
                        QByteArray("application/x-www-form-urlencoded"));
      reply.reset(network.post(request, form));
    }
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer watch;
    QElapsedTimer timer;
    timer.start();
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
      if (interrupted || timer.elapsed() > kWebLimitMs) loop.quit();
    });
    watch.start(50);
    if (!reply->isFinished()) loop.exec();
    checkInterrupted();
    if (!reply->isFinished()) {
      reply->abort();
      throw Failure(QStringLiteral("the front did not answer %1 in time").arg(path));
    }
    if (reply->error() != QNetworkReply::NoError)
      throw Failure(QStringLiteral("the front's %1: %2").arg(path, reply->errorString()));
    return {reply->readAll(),
            reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>()};
  }

  QProcess _process;
  QString _log;
  QString _ca;
  QUrl _url;
};

// The engine service in this (the client) namespace, trusting the demo's authority; its log lines
// in a file.
class Engine {
 public:
  Engine(const QString& workDir, const QString& interface, const QString& resolvConf,
         const QString& extraCa)
      : _socket(workDir + QStringLiteral("/engine.sock")),
        _log(privateLog(workDir + QStringLiteral("/engine.log"))) {
    _process.setStandardErrorFile(_log);
    _process.start(
        QStringLiteral(VARROWMEDE_ENGINED_PATH),
        {"--socket", _socket, "--state-dir", workDir + QStringLiteral("/state"), "--interface",
         interface, "--resolv-conf", resolvConf, "--extra-ca", extraCa, "--no-resolved"});
    if (!_process.waitForStarted(10000))
      throw Failure(QStringLiteral("the engine could not be started: ") + _process.errorString());
    QByteArray printed;
    QElapsedTimer timer;
    timer.start();
    while (!printed.contains("listening on")) {
      checkInterrupted();
      if (_process.state() == QProcess::NotRunning || timer.elapsed() > kStartLimitMs)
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

  void connect(const ChannelMap& request) {
    call(QStringLiteral("connect"), request);
    waitForStatus(QStringLiteral("connected"));
  }

  void disconnect() {
    call(QStringLiteral("disconnect"));
    waitForStatus(QStringLiteral("disconnected"));
  }

  // The engine's last log lines (its own lines mask secrets).
  QString logTail() const { return fileTail(_log); }

 private:
  QString _socket;
  QString _log;
  QProcess _process;
  std::unique_ptr<LocalSocketTransport> _transport;
};

// In place of a vpnc-script (Debian's would rewrite the resolver): sets the tunnel up as
// openconnect describes it (address, MTU, the split routes ocserv pushes) and writes the address
// down once it is all done.
QString writeTunnelScript(const QString& dir, const QString& stateFile) {
  const QString path = dir + QStringLiteral("/tunnel-script");
  QFile script(path);
  if (!script.open(QIODevice::WriteOnly))
    throw Failure(QStringLiteral("cannot write the tunnel script"));
  script.write(QStringLiteral(R"(#!/bin/sh
[ "$reason" = connect ] || exit 0
ip link set dev "$TUNDEV" up mtu "$INTERNAL_IP4_MTU" || exit 1
ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV" || exit 1
i=0
while [ "$i" -lt "${CISCO_SPLIT_INC:-0}" ]; do
  eval "net=\$CISCO_SPLIT_INC_${i}_ADDR len=\$CISCO_SPLIT_INC_${i}_MASKLEN"
  ip route add "$net/$len" dev "$TUNDEV" || exit 1
  i=$((i + 1))
done
printf 'address=%s\n' "$INTERNAL_IP4_ADDRESS" > "%1.new" && mv "%1.new" "%1"
)")
                   .arg(stateFile)
                   .toUtf8());
  script.close();
  if (!script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                             QFileDevice::ExeOwner))
    throw Failure(QStringLiteral("cannot make the tunnel script runnable"));
  return path;
}

// Debian's openconnect client over the same front, its cookie on standard input, its tunnel set
// up by the script above; its output in a file.
class OpenConnect {
 public:
  OpenConnect(QString interface, const QString& workDir, QUrl front, QString caFile)
      : _interface(std::move(interface)),
        _stateFile(workDir + QStringLiteral("/openconnect-tunnel")),
        _script(writeTunnelScript(workDir, _stateFile)),
        _log(workDir + QStringLiteral("/openconnect.log")),
        _front(std::move(front)),
        _ca(std::move(caFile)) {}
  ~OpenConnect() { down(); }

  // Starts openconnect and waits until its script has set the tunnel up: the tunnel's address.
  QString up(const QByteArray& cookie) {
    _cookie = cookie;
    QFile::remove(_stateFile);
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setStandardOutputFile(privateLog(_log));
    _process.start(QStringLiteral("openconnect"),
                   {"--non-inter", "--cookie-on-stdin", "--cafile", _ca, "--interface", _interface,
                    "--script", _script, _front.toString()});
    if (!_process.waitForStarted(10000))
      throw Failure(QStringLiteral("openconnect could not be started: ") + _process.errorString());
    _process.write("webvpn=" + cookie + '\n');
    _process.waitForBytesWritten(5000);
    _process.closeWriteChannel();
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(_stateFile)) {
      checkInterrupted();
      if (_process.state() == QProcess::NotRunning || timer.elapsed() > kConnectLimitMs)
        throw Failure(QStringLiteral("openconnect did not bring its tunnel up:\n") + logTail());
      sleepMs(kStatusPollMs);
    }
    QFile state(_stateFile);
    if (!state.open(QIODevice::ReadOnly))
      throw Failure(QStringLiteral("cannot read what openconnect's script wrote"));
    return QString::fromLatin1(state.readAll().trimmed()).section(QLatin1Char('='), 1);
  }

  // SIGINT: openconnect says goodbye to the server, which ends the session, and removes its tun
  // device as it ends.
  void down() {
    if (_process.state() != QProcess::NotRunning) {
      ::kill(static_cast<pid_t>(_process.processId()), SIGINT);
      if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(kStopLimitMs);
      }
    }
    // The device goes with the process; the name is ours alone.
    if (execute(QStringLiteral("ip"), {"link", "show", _interface}) == 0)
      execute(QStringLiteral("ip"), {"link", "del", _interface});
  }

  // openconnect's last lines (it does not print the cookie; masked should it ever).
  QString logTail() const { return fileTail(_log, _cookie); }

 private:
  QString _interface;
  QString _stateFile;
  QString _script;
  QString _log;
  QUrl _front;
  QString _ca;
  QByteArray _cookie;
  QProcess _process;
};

int runBench(const netns::Rig& rig, const QString& workDir, int runs, int iperfSeconds) {
  const QString suffix = QString::number(::getpid() % 100000);
  const QString engineInterface = QStringLiteral("vwme") + suffix;
  const QString openConnectInterface = QStringLiteral("vwmo") + suffix;
  const QString hidden = QString::fromLatin1(kHiddenAddress);
  const QString plain = QString::fromLatin1(netns::kServerAddress);
  const QString veth = QString::fromLatin1(netns::kClientAddress);
  const QString server = rig.serverNs();

  // Ended in the reverse order: the clients first, so that they say goodbye to the server.
  ocserv_rig::Server ocserv;
  DemoFront demo;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<OpenConnect> openConnect;
  try {
    if (!netns::ok(QStringLiteral("ip"),
                   {"-n", server, "addr", "add", hidden + QStringLiteral("/32"), "dev", "lo"}))
      throw Failure(QStringLiteral("cannot put %1 on the server's loopback").arg(hidden));
    // ocserv's workers run as nobody and walk its folder.
    QFile::setPermissions(workDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner | QFileDevice::ExeOther);
    const QString ocservDir = workDir + QStringLiteral("/ocserv");
    if (!QDir().mkpath(ocservDir)) throw Failure(QStringLiteral("cannot make ocserv's folder"));
    ocserv_rig::Settings settings;
    settings.listenAddress = plain;
    settings.port = kOcservPort;
    settings.accounts = {{QString::fromLatin1(kUser), QString::fromLatin1(kPassword)}};
    if (!ocserv.start(ocservDir, server, settings))
      throw Failure(QStringLiteral("ocserv did not come up"));
    checkInterrupted();
    demo.start(workDir, server, ocserv.caFile());

    IperfServer tunnelServer(server, hidden);
    IperfServer plainServer(server, plain);
    tunnelServer.start();
    plainServer.start();
    engine =
        std::make_unique<Engine>(workDir, engineInterface, rig.clientResolvConf(), demo.caFile());
    openConnect =
        std::make_unique<OpenConnect>(openConnectInterface, workDir, demo.url(), demo.caFile());

    // Only split routes: the server's push (192.168.88.0/24) and nothing else, as openconnect's
    // script sets them.
    const auto request = [&demo, &plain](const QByteArray& cookie) {
      return ChannelMap{{"server", plain},
                        {"port", demo.url().port()},
                        {"protocol", "ssl"},
                        {"username", QString::fromLatin1(kUser)},
                        {"password", ""},
                        {"serverPublicKey", ""},
                        {"clientPrivateKey", ""},
                        {"clientIpAddress", ""},
                        {"dnsServers", QStringList{}},
                        {"doh", QStringList{}},
                        {"dnsFallback", QStringList{}},
                        {"dnsStrategy", "system"},
                        {"sessionCookie", QStringLiteral("webvpn=") + QString::fromLatin1(cookie)},
                        {"routes", QStringList{}},
                        {"splitRouting", true}};
    };
    const auto throughEngine = [&](int seconds) {
      engine->connect(request(demo.freshCookie()));
      const QString local = checkTunnel(engineInterface, interfaceAddress(engineInterface));
      const double mbit = iperf(hidden, seconds, local);
      engine->disconnect();
      return mbit;
    };
    const auto throughOpenConnect = [&](int seconds) {
      const QString local = checkTunnel(openConnectInterface, openConnect->up(demo.freshCookie()));
      const double mbit = iperf(hidden, seconds, local);
      openConnect->down();
      return mbit;
    };

    // Warm-up, not counted: all three ways work, and the programs are in the page cache.
    throughEngine(kWarmUpSeconds);
    iperf(plain, kWarmUpSeconds, veth);
    throughOpenConnect(kWarmUpSeconds);

    std::vector<double> engineMbit, plainMbit, openConnectMbit;
    for (int i = 1; i <= runs; ++i) {
      engineMbit.push_back(throughEngine(iperfSeconds));
      plainMbit.push_back(iperf(plain, iperfSeconds, veth));
      openConnectMbit.push_back(throughOpenConnect(iperfSeconds));
      std::fprintf(stderr,
                   "run %d/%d: engine %.0f Mbit/s, plain %.0f Mbit/s, openconnect %.0f "
                   "Mbit/s\n",
                   i, runs, engineMbit.back(), plainMbit.back(), openConnectMbit.back());
    }
    // What breaks when the front re-packs records: a packet cut or two run together.
    if (ocserv.output().contains("unexpected CSTP length") ||
        demo.said().contains(QLatin1String("broken CSTP framing")))
      throw Failure(QStringLiteral("the tunnel's framing broke on the way"));

    const Summary viaEngine = summarize(engineMbit);
    const Summary direct = summarize(plainMbit);
    const Summary viaOpenConnect = summarize(openConnectMbit);
    std::printf("%d runs, iperf3 -t %d, min / median / max\n", runs, iperfSeconds);
    std::printf("throughput through the engine's SSL tunnel: %8.0f / %8.0f / %8.0f Mbit/s\n",
                viaEngine.min, viaEngine.median, viaEngine.max);
    std::printf("throughput over the plain veth:             %8.0f / %8.0f / %8.0f Mbit/s\n",
                direct.min, direct.median, direct.max);
    std::printf("throughput through openconnect's tunnel:    %8.0f / %8.0f / %8.0f Mbit/s\n",
                viaOpenConnect.min, viaOpenConnect.median, viaOpenConnect.max);
    std::printf("throughput ratio engine/plain (medians):       %.3f\n",
                viaEngine.median / direct.median);
    std::printf("throughput ratio engine/openconnect (medians): %.3f\n",
                viaEngine.median / viaOpenConnect.median);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ssl_tunnel_bench: %s\n", error.what());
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
    std::fprintf(stderr, "usage: ssl_tunnel_bench [RUNS] [IPERF_SECONDS]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "ssl_tunnel_bench needs root (network namespaces)\n");
    return 2;
  }
  // An interrupt ends the run through the same clean-up as a failure.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);

  QTemporaryDir work;
  if (!work.isValid()) {
    std::fprintf(stderr, "ssl_tunnel_bench: no temporary folder\n");
    return 1;
  }
  // The rig moves this thread into the client namespace: before QCoreApplication, so that no
  // thread of Qt's stays outside.
  netns::Rig rig;
  if (!rig.setUp(work.path(), netns::RigOptions::withoutWireGuard())) {
    std::fprintf(stderr, "ssl_tunnel_bench: the network namespaces could not be set up: %s\n",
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
