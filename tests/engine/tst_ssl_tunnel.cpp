// SslTunnel against a real ocserv, in the two network namespaces of the test rig: "server" (ocserv
// on 192.0.2.1, .3 and .4, a service on 192.168.88.1 reachable only through the tunnel) and
// "client" (192.0.2.2, no default route), which the test process itself enters before Qt starts.
// Each connect gets a fresh session cookie from the openconnect command line client (a cookie
// serves one session). The rig's janitor removes the namespaces, ocserv and the test's files
// should the test itself die.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/linux/ssl_tunnel.h"
#include "support/netns_rig.h"

namespace {

constexpr char kServerAddress[] = "192.0.2.1";
constexpr char kServerOtherAddress[] = "192.0.2.3";    // the same ocserv, a name its cert lacks
constexpr char kServerPassingAddress[] = "192.0.2.4";  // in the cert; cut off mid-session
constexpr char kClientAddress[] = "192.0.2.2";
constexpr char kSilentAddress[] = "192.0.2.77";  // a neighbour that swallows every packet
constexpr char kSilentMac[] = "02:00:5e:00:02:77";
constexpr char kHiddenAddress[] = "192.168.88.1";
constexpr quint16 kHiddenPort = 8080;
constexpr quint16 kOcservPort = 4443;
constexpr quint16 kMuteTlsPort = 4444;  // accepts TCP, never says a word of TLS
constexpr quint16 kClosedPort = 4445;
constexpr char kUser[] = "alice";
constexpr int kConnectLimitMs = 30000;
constexpr int kReconnectWindowS = 2;       // the tests' short reconnect window
constexpr int kServerLostLimitMs = 30000;  // the library retries for that long first
constexpr int kRekeySeconds = 8;

netns::Rig* gRig = nullptr;
// The test's files (throwaway keys, ocserv's password file): removed with the rig.
QString gWorkDir;

std::string serverNamespace() {
  return gRig->serverNs().toStdString();
}

// ---- What the tunnel logs, to check that no secret gets there.

QMutex gLogMutex;
// Guarded by gLogMutex, since Qt calls the message handler on whichever thread logs. Read it
// through logSnapshot(), which copies it under the lock.
QStringList gLog;
QtMessageHandler gPreviousHandler = nullptr;
QLoggingCategory::CategoryFilter gPreviousFilter = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  {
    // The inner block gives the lock back before the message is passed on. The mutex is not
    // recursive, so a next handler that logs something itself would otherwise block here.
    QMutexLocker lock(&gLogMutex);
    gLog.append(QString::fromUtf8(context.category ? context.category : "") + QLatin1String(": ") +
                text);
  }
  if (gPreviousHandler) gPreviousHandler(type, context, text);
}

// The tunnel's category on, whatever QT_LOGGING_RULES says, so that its lines can be checked.
void tunnelCategoryOn(QLoggingCategory* category) {
  // The filter that was there before goes first, so the usual rules still hold for the other
  // categories, and the tunnel's own settings are made after it so that it cannot undo them.
  if (gPreviousFilter) gPreviousFilter(category);
  if (qstrcmp(category->categoryName(), "varrowmede.SslTunnel") == 0) {
    category->setEnabled(QtDebugMsg, true);
    category->setEnabled(QtInfoMsg, true);
    category->setEnabled(QtWarningMsg, true);
  }
}

QStringList logSnapshot() {
  QMutexLocker lock(&gLogMutex);
  return gLog;
}

// ---- Small helpers.

struct Result {
  bool ok = false;
  QByteArray out;
  QByteArray err;
};

Result runProgram(const QString& program, const QStringList& arguments,
                  const QByteArray& input = {}, const QString& workDir = {}) {
  QProcess process;
  if (!workDir.isEmpty()) process.setWorkingDirectory(workDir);
  process.start(program, arguments);
  Result result;
  // The wait has to succeed before anything is written. A program that cannot be started leaves ok
  // at false and puts the reason into err, like a program that failed.
  if (!process.waitForStarted(10000)) {
    result.err = "could not start " + program.toUtf8();
    return result;
  }
  if (!input.isEmpty()) process.write(input);
  // Gives the program the end of its input. One that reads a password from stdin could otherwise
  // wait for more until the time limit.
  process.closeWriteChannel();
  if (!process.waitForFinished(60000)) {
    // A killed process has not exited normally, so ok comes out false, and what it printed before
    // is still collected below for the failure message.
    process.kill();
    process.waitForFinished(5000);
  }
  result.out = process.readAllStandardOutput();
  result.err = process.readAllStandardError();
  result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  return result;
}

bool ip(const QStringList& arguments) {
  const Result result = runProgram(QStringLiteral("ip"), arguments);
  if (!result.ok)
    qWarning().noquote() << "ip" << arguments.join(' ') << "failed:" << result.err.trimmed();
  return result.ok;
}

bool interfaceExists(const QString& name) {
  // Looks in the namespace of the calling thread, which for the tests is the client's, where the
  // tunnel's device appears.
  return if_nametoindex(name.toLatin1().constData()) != 0;
}

// UDP datagrams from the server's namespace to an address behind the tunnel, as fast as they
// go, until destroyed: packets the client's library is receiving whatever else happens.
class ServerFlood {
 public:
  bool start(const std::string& serverNamespace, const QString& target) {
    const std::string path = "/run/netns/" + serverNamespace;
    const int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return false;
    const QByteArray address = target.toLatin1();
    std::atomic<int> ready{0};
    _thread = std::thread([this, nsFd, address, &ready] {
      const int fd =
          setns(nsFd, CLONE_NEWNET) == 0 ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);  // discard
      if (fd < 0 || inet_pton(AF_INET, address.constData(), &to.sin_addr) != 1) {
        ready = -1;
        return;
      }
      ready = 1;
      const char payload[512] = {};
      while (!_stop) {
        // Errors (no route once the server is gone) only slow the loop down.
        if (sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(fd);
    });
    while (ready == 0) std::this_thread::yield();
    close(nsFd);
    return ready == 1;
  }
  ~ServerFlood() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }

 private:
  std::thread _thread;
  std::atomic<bool> _stop{false};
};

// The greeting of the hidden service, or nothing when it cannot be reached.
std::optional<QByteArray> greetingFromHidden() {
  QTcpSocket socket;
  socket.connectToHost(QString::fromLatin1(kHiddenAddress), kHiddenPort);
  // Without the tunnel there is no route to the address, so this fails quickly and does not use up
  // the five seconds.
  if (!socket.waitForConnected(5000)) return std::nullopt;
  QByteArray text;
  while (!text.contains('\n') && socket.waitForReadyRead(5000)) text += socket.readAll();
  return text.trimmed();
}

// A listener in the client namespace that never accepts: TCP connects, TLS never answers.
class MuteListener {
 public:
  bool start() {
    // Non-blocking, so that accept in drain() returns an error once the queue is empty and does
    // not wait for the next client.
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kMuteTlsPort);
    inet_pton(AF_INET, kClientAddress, &address.sin_addr);
    // Listening is enough: the kernel completes the TCP handshake by itself and queues the
    // connection until drain() takes it. The tunnel sees an open connection that never answers its
    // TLS hello.
    return bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           listen(_fd, 8) == 0;
  }
  // Takes the connections that came (and closes them); how many there were.
  int drain() {
    int count = 0;
    for (;;) {
      const int connection = accept(_fd, nullptr, nullptr);
      if (connection < 0) return count;
      close(connection);
      ++count;
    }
  }
  ~MuteListener() {
    if (_fd >= 0) close(_fd);
  }

 private:
  int _fd = -1;
};

// One SslTunnel with a record of what it said.
struct Run {
  // Declared first, so the spies below can attach to it in their initializers. They are also
  // destroyed before it, which means that signals sent by the tunnel's destructor are not
  // recorded.
  SslTunnel tunnel;
  QSignalSpy established{&tunnel, &SslTunnel::established};
  QSignalSpy failed{&tunnel, &SslTunnel::failed};
  QSignalSpy ended{&tunnel, &SslTunnel::ended};

  // Counts all three signals, so the tests can wait for any outcome and can also prove that
  // nothing more followed. A session that came up and was then lost counts 2.
  qsizetype signalCount() const { return established.count() + failed.count() + ended.count(); }
  QString failedCode() const {
    return failed.isEmpty() ? QString() : failed.at(0).at(0).toString();
  }
  QString failedMessage() const {
    return failed.isEmpty() ? QString() : failed.at(0).at(1).toString();
  }
  QString endedCode() const { return ended.isEmpty() ? QString() : ended.at(0).at(0).toString(); }
  // Only to be called once established has been recorded; at(0) on an empty list is an error.
  SslTunnel::IpInfo info() const { return established.at(0).at(0).value<SslTunnel::IpInfo>(); }
  // Everything the signals said, for the secrets check and for failure messages.
  QString said() const {
    QStringList texts;
    for (const QSignalSpy* spy : {&failed, &ended})
      for (const QList<QVariant>& arguments : *spy)
        texts << arguments.at(0).toString() + QLatin1String(": ") + arguments.at(1).toString();
    return texts.join(QLatin1String("; "));
  }
};

}  // namespace

class TestSslTunnel : public QObject {
  Q_OBJECT

 private:
  QDir _dir;
  QString _password;
  QStringList _secrets;  // cookies, the password, a piece of the server's key
  QStringList _signalTexts;
  QList<QSslCertificate> _issuingCa;
  QList<QSslCertificate> _otherCa;
  std::unique_ptr<QProcess> _ocserv;
  QString _ocservConfig;
  bool _passingAddressBlocked = false;
  std::unique_ptr<netns::HiddenService> _hidden;
  MuteListener _mute;
  int _tunCount = 0;

  QString path(const QString& name) const { return _dir.filePath(name); }
  QString dirPath() const { return _dir.path(); }

  bool makeCertificates() {
    const QString openssl = QStringLiteral("openssl");
    // -nodes leaves the keys without a passphrase, which openssl and ocserv would otherwise ask
    // for with nobody there to answer.
    const QStringList ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    // Two authorities of the same make: the first signs the server's certificate, the second signs
    // nothing and serves as a root that must not be enough.
    for (const QString& ca : {QStringLiteral("ca-issuing"), QStringLiteral("ca-other")}) {
      const Result made =
          runProgram(openssl,
                     QStringList{"req", "-x509"} + ecKey +
                         QStringList{"-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2",
                                     "-subj", "/CN=Varrowmede test " + ca, "-addext",
                                     "basicConstraints=critical,CA:TRUE", "-addext",
                                     "keyUsage=critical,keyCertSign,cRLSign"},
                     {}, dirPath());
      if (!made.ok) {
        qWarning() << "openssl:" << made.err;
        return false;
      }
    }
    QFile extensions(path(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly)) return false;
    extensions.write(QByteArray("subjectAltName=IP:") + kServerAddress +
                     ",IP:" + kServerPassingAddress +
                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                     "keyUsage=digitalSignature\n");
    extensions.close();
    const Result request =
        runProgram(openssl,
                   QStringList{"req"} + ecKey +
                       QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                   QStringLiteral("/CN=") + kServerAddress},
                   {}, dirPath());
    const Result signature = runProgram(
        openssl,
        {"x509", "-req", "-in", "server.csr", "-CA", "ca-issuing.pem", "-CAkey", "ca-issuing.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
        {}, dirPath());
    if (!request.ok || !signature.ok) {
      qWarning() << "openssl:" << request.err << signature.err;
      return false;
    }
    _issuingCa = QSslCertificate::fromPath(path(QStringLiteral("ca-issuing.pem")));
    _otherCa = QSslCertificate::fromPath(path(QStringLiteral("ca-other.pem")));
    QFile key(path(QStringLiteral("server.key")));
    if (!key.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> keyLines = key.readAll().split('\n');
    if (keyLines.size() > 2) _secrets << QString::fromLatin1(keyLines.at(1).left(40));
    return _issuingCa.size() == 1 && _otherCa.size() == 1;
  }

  bool writeServerConfig() {
    // Two random 64-bit numbers in base 36, each of up to 13 characters from 0-9 and a-z, so
    // nothing in the password needs quoting.
    _password = QString::number(QRandomGenerator::global()->generate64(), 36) +
                QString::number(QRandomGenerator::global()->generate64(), 36);
    _secrets << _password;
    // ocpasswd asks for the password and then for its confirmation, so it is given twice, each
    // time with a line end.
    const QByteArray twice = (_password + '\n' + _password + '\n').toUtf8();
    const Result passwd = runProgram(QStringLiteral("ocpasswd"),
                                     {"-c", path(QStringLiteral("passwd")), kUser}, twice);
    if (!passwd.ok) {
      qWarning() << "ocpasswd:" << passwd.err;
      return false;
    }
    // The arg() calls below fill %1 to %6 and leave %7 and %8 for the two files that follow. A
    // max-ban-score of 0 turns ocserv's banning off; the rejected cookies of some tests could
    // otherwise lock the client's address out of the later ones.
    const QString text =
        QStringLiteral(
            "auth = \"plain[passwd=%1]\"\n"
            "tcp-port = %2\n"
            "run-as-user = nobody\n"
            "run-as-group = nogroup\n"
            "socket-file = %3\n"
            "pid-file = %4\n"
            "server-cert = %5\n"
            "server-key = %6\n"
            "isolate-workers = false\n"
            "max-ban-score = 0\n"
            "max-clients = 16\n"
            "max-same-clients = 0\n"
            "keepalive = 300\n"
            "dpd = 60\n"
            "mobile-dpd = 300\n"
            "try-mtu-discovery = false\n"
            "cookie-timeout = 120\n"
            "deny-roaming = false\n"
            "rekey-time = %7\n"
            "rekey-method = %8\n"
            "use-occtl = false\n"
            "device = vpns\n"
            "predictable-ips = true\n"
            "ipv4-network = 10.88.0.0/24\n"
            "dns = 10.88.0.1\n"
            "route = 192.168.88.0/24\n"
            "mtu = 1400\n"
            "default-domain = example.test\n")
            .arg(path(QStringLiteral("passwd")))
            .arg(kOcservPort)
            .arg(path(QStringLiteral("ocserv.sock")), path(QStringLiteral("ocserv.pid")),
                 path(QStringLiteral("server.pem")), path(QStringLiteral("server.key")));
    // The usual server, and one that wants new keys (through a new connection) every few seconds.
    QFile usual(path(QStringLiteral("ocserv.conf")));
    QFile rekeying(path(QStringLiteral("ocserv-rekey.conf")));
    if (!usual.open(QIODevice::WriteOnly) || !rekeying.open(QIODevice::WriteOnly)) return false;
    // 172800 seconds are 48 hours, so the usual server asks for no new keys while the test runs.
    // Only the second file makes that happen.
    usual.write(text.arg(QStringLiteral("172800"), QStringLiteral("ssl")).toUtf8());
    rekeying.write(text.arg(QString::number(kRekeySeconds), QStringLiteral("new-tunnel")).toUtf8());
    return true;
  }

  QByteArray ocservLog() const {
    QFile log(path(QStringLiteral("ocserv.log")));
    log.open(QIODevice::ReadOnly);
    return log.readAll().right(2000);
  }

  bool ocservRunning() const { return _ocserv && _ocserv->state() == QProcess::Running; }

  bool startOcserv(const QString& config = QStringLiteral("ocserv.conf")) {
    _ocservConfig = config;
    _ocserv = std::make_unique<QProcess>();
    _ocserv->setProcessChannelMode(QProcess::MergedChannels);
    _ocserv->setStandardOutputFile(path(QStringLiteral("ocserv.log")), QIODevice::Append);
    _ocserv->start(QStringLiteral("ip"),
                   {"netns", "exec", gRig->serverNs(), "ocserv", "-f", "-c", path(config)});
    if (!_ocserv->waitForStarted(10000)) return false;
    // Ready once its port answers.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (_ocserv->state() != QProcess::Running) break;
      QTcpSocket probe;
      probe.connectToHost(QString::fromLatin1(kServerAddress), kOcservPort);
      if (probe.waitForConnected(1000)) return true;
      QTest::qWait(100);
    }
    qWarning().noquote() << "ocserv did not come up:" << ocservLog();
    return false;
  }

  // ocserv by its id, then what it started in the server namespace (sec-mod, workers).
  void stopOcserv(int signal = SIGTERM) {
    if (ocservRunning()) {
      kill(pid_t(_ocserv->processId()), signal);
      if (!_ocserv->waitForFinished(10000)) {
        _ocserv->kill();
        _ocserv->waitForFinished(5000);
      }
    }
    const Result pids = runProgram(QStringLiteral("ip"), {"netns", "pids", gRig->serverNs()});
    for (const QByteArray& pid : pids.out.split('\n'))
      if (pid.toInt() > 0 && pid.toInt() != getpid()) kill(pid.toInt(), SIGKILL);
  }

  // A new session cookie from ocserv's own sign-in, through the openconnect client; its "webvpn"
  // value (which serves one session).
  QString freshCookie() {
    const Result result =
        runProgram(QStringLiteral("openconnect"),
                   {"--authenticate", QStringLiteral("--user=") + kUser, "--passwd-on-stdin",
                    "--cafile", path(QStringLiteral("ca-issuing.pem")),
                    QStringLiteral("https://%1:%2/").arg(kServerAddress).arg(kOcservPort)},
                   (_password + '\n').toUtf8());
    // Takes the value up to a semicolon, quote or white space: "webvpn=abc; other=1" gives "abc".
    // The expression is static, so it is compiled once for all the calls.
    static const QRegularExpression cookie(QStringLiteral("webvpn=([^;'\"\\s]+)"));
    const QRegularExpressionMatch match = cookie.match(QString::fromUtf8(result.out));
    if (!result.ok || !match.hasMatch()) {
      // stderr has the dialogue, never the cookie (that goes to stdout).
      qWarning().noquote() << "openconnect --authenticate failed:" << result.err.right(1000);
      qWarning().noquote() << "ocserv said:" << ocservLog();
      // An empty result means failure, and the callers check for it before they start a tunnel.
      return {};
    }
    // Each cookie handed out is remembered, so that the last test can look for it in the log and
    // the signals.
    _secrets << match.captured(1);
    return match.captured(1);
  }

  // A new name for each tunnel, so a device left by an earlier test cannot be taken for the one
  // under test.
  QString nextTunName() { return QStringLiteral("vwmtun%1").arg(++_tunCount); }

  SslTunnel::Settings settings(const QString& cookie, const QString& tun) const {
    SslTunnel::Settings result;
    result.server = QString::fromLatin1(kServerAddress);
    result.port = kOcservPort;
    result.cookie = cookie;
    result.interfaceName = tun;
    result.extraRoots = _issuingCa;
    result.connectTimeoutMs = 20000;
    result.reconnectTimeoutS = kReconnectWindowS;
    return result;
  }

  void keepSaid(const Run& run) {
    // To be called once a signal has come and before the Run goes out of scope, as the spies are
    // lost with it. Tests that expect ended() later call it a second time.
    if (!run.said().isEmpty()) _signalTexts << run.said();
  }

  // Connects with a fresh cookie and waits for the outcome; established or a failure message.
  bool establish(Run& run, const SslTunnel::Settings& settings) {
    run.tunnel.start(settings);
    // Any of the three signals ends the wait, so a failure shows at once and does not use up the
    // limit.
    if (!QTest::qWaitFor([&] { return run.signalCount() > 0; }, kConnectLimitMs)) return false;
    return run.established.count() == 1 && run.failed.isEmpty();
  }

  static QStringList routeTexts(const QList<Ipv4Prefix>& routes) {
    QStringList texts;
    for (const Ipv4Prefix& route : routes) texts << route.toString();
    return texts;
  }

 private slots:
  void initTestCase() {
    for (const char* program : {"ocserv", "ocpasswd", "openconnect", "openssl"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty() &&
          QStandardPaths::findExecutable(QString::fromLatin1(program), {"/usr/sbin", "/sbin"})
              .isEmpty())
        NETNS_UNAVAILABLE(
            qPrintable(QStringLiteral("needs %1 (packages ocserv, openconnect)").arg(program)));
    }

    // After QTest's own handler, which it installs when the run starts; passed on to it.
    gPreviousHandler = qInstallMessageHandler(captureMessage);
    _dir = QDir(gWorkDir);
    // ocserv's workers run as nobody and reach sec-mod through the socket file in here.
    QVERIFY(QFile::setPermissions(dirPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                 QFileDevice::ExeOther));
    QVERIFY(makeCertificates());
    QVERIFY(writeServerConfig());
    QVERIFY(startOcserv());
    // It tells each client the address it came from, and answers anyone: only the routes decide
    // who reaches it.
    netns::HiddenServiceSettings hidden;
    hidden.address = kHiddenAddress;
    hidden.port = kHiddenPort;
    hidden.acceptedBlock = 0;
    hidden.acceptedMask = 0;
    hidden.sayPeer = true;
    _hidden = std::make_unique<netns::HiddenService>();
    QVERIFY(_hidden->start(QStringLiteral("/run/netns/") + gRig->serverNs(), hidden));
    QVERIFY(_mute.start());
  }

  void cleanup() {
    // A test that killed ocserv or changed it leaves the usual one to be started again.
    if (!ocservRunning() || _ocservConfig != QLatin1String("ocserv.conf")) {
      // Called even when ocserv has already died, because its helpers can outlive it and would be
      // in the way of the new server.
      stopOcserv();
      QVERIFY(startOcserv());
    }
    if (_passingAddressBlocked) {
      QVERIFY(ip({"route", "del", "unreachable",
                  QString::fromLatin1(kServerPassingAddress) + QStringLiteral("/32")}));
      _passingAddressBlocked = false;
    }
    // Empties the queue after each test, so that the count in stopDuringConnect() covers that
    // test's connection alone.
    _mute.drain();
  }

  void cleanupTestCase() {
    stopOcserv();
    _hidden.reset();
    if (gPreviousHandler) qInstallMessageHandler(gPreviousHandler);
  }

  // The tunnel comes up with what the server pushed, carries traffic to the network behind the
  // server, and stop() takes it down with its device.
  void tunnelCarriesTraffic() {
    // Shows that a later answer can only have come through the tunnel.
    QVERIFY2(!greetingFromHidden(), "the hidden service must be out of reach without the tunnel");
    const QString cookie = freshCookie();
    QVERIFY(!cookie.isEmpty());
    const QString tun = nextTunName();
    Run run;
    const bool up = establish(run, settings(cookie, tun));
    // Before the check below, which leaves the function on failure; the text of a failed connect
    // is then among those searched for secrets too.
    keepSaid(run);
    QVERIFY2(up, qPrintable(run.said()));

    const SslTunnel::IpInfo info = run.info();
    QCOMPARE(info.address.length, 24);
    QCOMPARE(info.address.network().toString(), QStringLiteral("10.88.0.0/24"));
    QVERIFY2(info.address.address != info.address.network().address,
             qPrintable(info.address.toString()));
    QCOMPARE(info.dnsServers, QStringList{QStringLiteral("10.88.0.1")});
    QCOMPARE(routeTexts(info.routes), QStringList{QStringLiteral("192.168.88.0/24")});
    // 1400 is the limit in the server's configuration, and what the tunnel needs for itself may
    // lower the result. The exact value is left open for that reason.
    QVERIFY2(info.mtu > 576 && info.mtu <= 1400, qPrintable(QString::number(info.mtu)));
    QCOMPARE(info.domains, QStringList{QStringLiteral("example.test")});
    QVERIFY(interfaceExists(tun));

    // What the engine does with established(): address, MTU, routes.
    const QString address = ipv4Text(info.address.address);
    QVERIFY(ip({"addr", "add", address + QStringLiteral("/32"), "dev", tun}));
    QVERIFY(ip({"link", "set", tun, "mtu", QString::number(info.mtu), "up"}));
    QVERIFY(ip({"route", "add", "192.168.88.0/24", "dev", tun}));
    const std::optional<QByteArray> greeting = greetingFromHidden();
    QVERIFY2(greeting, "the hidden service did not answer through the tunnel");
    // The service answers with the address it saw, so this proves that the packets left through
    // the tunnel with the address the server had assigned.
    QCOMPARE(*greeting, QByteArray("hello ") + address.toLatin1());

    run.tunnel.stop();
    // Checked with no wait in between: stop() has to have removed the device by the time it
    // returns.
    QVERIFY(!interfaceExists(tun));
    run.tunnel.stop();  // twice is harmless
    QVERIFY(!greetingFromHidden());
    QTest::qWait(500);  // anything still queued would arrive now
    // The one signal is established(). A stop that the caller asked for is not reported as
    // ended().
    QCOMPARE(run.signalCount(), 1);
  }

  // Deleting an established tunnel ends it like stop().
  void destructorStops() {
    const QString cookie = freshCookie();
    QVERIFY(!cookie.isEmpty());
    const QString tun = nextTunName();
    // On the heap, so that reset() runs the destructor at a chosen point and the device can be
    // checked after it.
    auto run = std::make_unique<Run>();
    const bool up = establish(*run, settings(cookie, tun));
    keepSaid(*run);
    QVERIFY2(up, qPrintable(run->said()));
    QVERIFY(interfaceExists(tun));
    run.reset();
    QVERIFY(!interfaceExists(tun));
  }

  void cookieIsRejected_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("unknown cookie (401)") << QStringLiteral("random");
    QTest::newRow("unreadable cookie (503)") << QStringLiteral("garbage");
    QTest::newRow("cookie of an ended session") << QStringLiteral("used");
  }
  void cookieIsRejected() {
    QFETCH(QString, kind);
    QString cookie;
    if (kind == QLatin1String("random")) {
      // Has the form of a real cookie, 32 random bytes in base64, but ocserv never issued it. The
      // next kind already fails on its form.
      QByteArray bytes(32, 0);
      for (char& byte : bytes) byte = char(QRandomGenerator::global()->bounded(256));
      cookie = QString::fromLatin1(bytes.toBase64());
    } else if (kind == QLatin1String("garbage")) {
      cookie = QStringLiteral("not-a-session");
    } else {
      cookie = freshCookie();
      QVERIFY(!cookie.isEmpty());
      Run first;
      const bool up = establish(first, settings(cookie, nextTunName()));
      keepSaid(first);
      QVERIFY2(up, qPrintable(first.said()));
      // Ends the session the cookie belonged to. The second tunnel below offers the same cookie
      // again and must be turned away.
      first.tunnel.stop();
    }
    _secrets << cookie;
    const QString tun = nextTunName();
    Run run;
    run.tunnel.start(settings(cookie, tun));
    QTRY_VERIFY_WITH_TIMEOUT(run.signalCount() > 0, kConnectLimitMs);
    keepSaid(run);
    QCOMPARE(run.established.count(), 0);
    QCOMPARE(run.failedCode(), QStringLiteral("SSL_COOKIE_REJECTED"));
    QVERIFY(!interfaceExists(tun));
    // Leaves time for a second signal, so the count after it shows that one failure is reported
    // exactly once.
    QTest::qWait(300);
    QCOMPARE(run.signalCount(), 1);
  }

  void serverCertificateIsVerified_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("roots");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("issuer not among the roots")
        << QString::fromLatin1(kServerAddress) << QStringLiteral("other") << false;
    QTest::newRow("no extra roots") << QString::fromLatin1(kServerAddress) << QString() << false;
    QTest::newRow("name not in the certificate")
        << QString::fromLatin1(kServerOtherAddress) << QStringLiteral("other,issuing") << false;
    // The unrelated authority stands first in the list, so this row also shows that a root further
    // back is found.
    QTest::newRow("issuer among the roots")
        << QString::fromLatin1(kServerAddress) << QStringLiteral("other,issuing") << true;
  }
  void serverCertificateIsVerified() {
    QFETCH(QString, server);
    QFETCH(QString, roots);
    QFETCH(bool, trusted);
    // A valid cookie: only the certificate can stop the connection.
    const QString cookie = freshCookie();
    QVERIFY(!cookie.isEmpty());
    SslTunnel::Settings configured = settings(cookie, nextTunName());
    configured.server = server;
    // settings() has already put the issuing authority in, so the list is emptied before the row's
    // own choice of roots goes in.
    configured.extraRoots.clear();
    if (roots.contains(QLatin1String("other"))) configured.extraRoots += _otherCa;
    if (roots.contains(QLatin1String("issuing"))) configured.extraRoots += _issuingCa;
    Run run;
    run.tunnel.start(configured);
    QTRY_VERIFY_WITH_TIMEOUT(run.signalCount() > 0, kConnectLimitMs);
    keepSaid(run);
    if (trusted) {
      QVERIFY2(run.failed.isEmpty(), qPrintable(run.said()));
      QCOMPARE(run.established.count(), 1);
      QVERIFY(interfaceExists(configured.interfaceName));
      run.tunnel.stop();
    } else {
      QCOMPARE(run.established.count(), 0);
      QCOMPARE(run.failedCode(), QStringLiteral("SSL_CERT_UNTRUSTED"));
      QVERIFY2(run.failedMessage().contains(server), qPrintable(run.failedMessage()));
      QVERIFY(!interfaceExists(configured.interfaceName));
    }
  }

  // ocserv dies under an established tunnel: after the library's reconnect attempts, ended().
  void serverLossEndsTunnel() {
    const QString cookie = freshCookie();
    QVERIFY(!cookie.isEmpty());
    const QString tun = nextTunName();
    Run run;
    const bool up = establish(run, settings(cookie, tun));
    keepSaid(run);
    QVERIFY2(up, qPrintable(run.said()));
    stopOcserv(SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(run.ended.count() > 0, kServerLostLimitMs);
    keepSaid(run);
    QCOMPARE(run.endedCode(), QStringLiteral("SSL_SERVER_LOST"));
    // It tried for as long as it was told to.
    QVERIFY2(run.said().contains(QStringLiteral("within %1 s").arg(kReconnectWindowS)),
             qPrintable(run.said()));
    QCOMPARE(run.failed.count(), 0);
    QVERIFY(!interfaceExists(tun));
    run.tunnel.stop();  // after the end: nothing more
    QTest::qWait(300);
    QCOMPARE(run.signalCount(), 2);
  }

  // The server dies while it is sending packets down the tunnel: some are read in the same
  // batch as the end of the connection.
  void serverLossWhileReceiving() {
    const QString cookie = freshCookie();
    QVERIFY(!cookie.isEmpty());
    const QString tun = nextTunName();
    Run run;
    const bool up = establish(run, settings(cookie, tun));
    keepSaid(run);
    QVERIFY2(up, qPrintable(run.said()));
    const QString address = ipv4Text(run.info().address.address);
    QVERIFY(ip({"addr", "add", address + QStringLiteral("/32"), "dev", tun}));
    QVERIFY(ip({"link", "set", tun, "up"}));
    {
      ServerFlood flood;
      QVERIFY(flood.start(serverNamespace(), address));
      QTest::qWait(300);
      stopOcserv(SIGKILL);
      QTRY_VERIFY_WITH_TIMEOUT(run.ended.count() > 0, kServerLostLimitMs);
    }
    keepSaid(run);
    QCOMPARE(run.endedCode(), QStringLiteral("SSL_SERVER_LOST"));
    QVERIFY(!interfaceExists(tun));
  }

  // The server wants new keys through a new connection, which cannot be made: ended() says so.
  void rekeyFailureEndsTunnel() {
    // The running server holds the port and the socket file, so it has to go before the one with
    // the short key time can start.
    stopOcserv();
    QVERIFY(startOcserv(QStringLiteral("ocserv-rekey.conf")));
    const QString cookie = freshCookie();
    QVERIFY(!cookie.isEmpty());
    const QString tun = nextTunName();
    SslTunnel::Settings configured = settings(cookie, tun);
    configured.server = QString::fromLatin1(kServerPassingAddress);
    Run run;
    const bool up = establish(run, configured);
    keepSaid(run);
    QVERIFY2(up, qPrintable(run.said()));
    // The session's connection stays quiet; a new one to that address fails from now on.
    _passingAddressBlocked = true;
    QVERIFY(ip({"route", "add", "unreachable",
                QString::fromLatin1(kServerPassingAddress) + QStringLiteral("/32")}));
    QTRY_VERIFY_WITH_TIMEOUT(run.ended.count() > 0, kServerLostLimitMs);
    keepSaid(run);
    QCOMPARE(run.endedCode(), QStringLiteral("SSL_REKEY_FAILED"));
    QVERIFY(!interfaceExists(tun));
  }

  void stopDuringConnect_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("port");
    QTest::newRow("TCP unanswered") << QString::fromLatin1(kSilentAddress) << int(kOcservPort);
    QTest::newRow("TLS unanswered") << QString::fromLatin1(kClientAddress) << int(kMuteTlsPort);
  }
  void stopDuringConnect() {
    QFETCH(QString, server);
    QFETCH(int, port);
    Run run;
    // The cookie can be any text, because neither row gets far enough to send it.
    SslTunnel::Settings configured = settings(QStringLiteral("unused-session"), nextTunName());
    configured.server = server;
    configured.port = quint16(port);
    // Far longer than the test waits, so a tunnel that ends can only have done so because of
    // stop() and not through its own timeout.
    configured.connectTimeoutMs = 120000;
    run.tunnel.start(configured);
    // Long enough to be in the middle of connecting when stop() comes; the check after it confirms
    // that no outcome has been reported yet.
    QTest::qWait(700);
    QCOMPARE(run.signalCount(), 0);
    QElapsedTimer timer;
    timer.start();
    run.tunnel.stop();
    // The library would wait out the whole connect limit here: stop() cuts that short.
    QVERIFY2(timer.elapsed() < configured.connectTimeoutMs / 2,
             qPrintable(QString::number(timer.elapsed())));
    // One queued connection proves that the tunnel had finished TCP and was waiting in TLS when it
    // was stopped.
    if (port == kMuteTlsPort) QCOMPARE(_mute.drain(), 1);
    QTest::qWait(500);
    QCOMPARE(run.signalCount(), 0);
  }

  void connectFailureIsReported_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("timesOut");
    QTest::newRow("TCP unanswered")
        << QString::fromLatin1(kSilentAddress) << int(kOcservPort) << true;
    QTest::newRow("TLS unanswered")
        << QString::fromLatin1(kClientAddress) << int(kMuteTlsPort) << true;
    QTest::newRow("connection refused")
        << QString::fromLatin1(kServerAddress) << int(kClosedPort) << false;
  }
  void connectFailureIsReported() {
    QFETCH(QString, server);
    QFETCH(int, port);
    QFETCH(bool, timesOut);
    Run run;
    SslTunnel::Settings configured = settings(QStringLiteral("unused-session"), nextTunName());
    configured.server = server;
    configured.port = quint16(port);
    // Short, so that the two unanswered rows fail on the tunnel's own timeout well within
    // kConnectLimitMs. The refused row fails earlier and must not speak of a timeout.
    configured.connectTimeoutMs = 1500;
    run.tunnel.start(configured);
    QTRY_VERIFY_WITH_TIMEOUT(run.signalCount() > 0, kConnectLimitMs);
    keepSaid(run);
    QCOMPARE(run.failedCode(), QStringLiteral("SSL_CONNECT_FAILED"));
    // Compares in both directions: the words have to be there when the row times out and must be
    // missing when the connection was refused.
    QCOMPARE(run.failedMessage().contains(QLatin1String("timed out")), timesOut);
    QVERIFY2(run.failedMessage().contains(server), qPrintable(run.failedMessage()));
    QTest::qWait(300);
    QCOMPARE(run.signalCount(), 1);
  }

  void setupFailureIsReported_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("interfaceName");
    QTest::addColumn<bool>("needsCookie");
    QTest::newRow("interface name taken")
        << QString::fromLatin1(kServerAddress) << (gRig ? gRig->clientVeth() : QString()) << true;
    QTest::newRow("invalid interface name")
        << QString::fromLatin1(kServerAddress) << QStringLiteral("bad/name") << false;
    QTest::newRow("server that is not a host name")
        << QStringLiteral("192.0.2.1/evil?x=") << QStringLiteral("vwmtunx") << false;
  }
  void setupFailureIsReported() {
    QFETCH(QString, server);
    QFETCH(QString, interfaceName);
    QFETCH(bool, needsCookie);
    const QString cookie = needsCookie ? freshCookie() : QStringLiteral("unused-session");
    QVERIFY(!cookie.isEmpty());
    const bool existed = interfaceExists(interfaceName);
    Run run;
    SslTunnel::Settings configured = settings(cookie, interfaceName);
    configured.server = server;
    run.tunnel.start(configured);
    QTRY_VERIFY_WITH_TIMEOUT(run.signalCount() > 0, kConnectLimitMs);
    keepSaid(run);
    QCOMPARE(run.failedCode(), QStringLiteral("SSL_SETUP_FAILED"));
    QCOMPARE(run.established.count(), 0);
    QCOMPARE(interfaceExists(interfaceName), existed);  // someone else's device stays
  }

  // Last: what the tunnel logged and said during all of the above holds no cookie, password or
  // key, and the log was really captured.
  void noSecretInLogsOrSignals() {
    const QStringList log = logSnapshot();
    // Guards against a test that passes because it had nothing to search: without captured lines,
    // the loop below would find no secret either.
    QVERIFY2(log.join('\n').contains(QLatin1String("varrowmede.SslTunnel: ")),
             "the tunnel's log lines were not captured");
    // Filled by the failing and ending tunnels of the tests above. Run alone, this function fails
    // here, as it depends on what they left behind.
    QVERIFY(!_signalTexts.isEmpty());
    QVERIFY(_secrets.size() >= 3);  // the key, the password, a cookie at least
    const QStringList texts = log + _signalTexts;
    for (const QString& text : texts) {
      for (const QString& secret : std::as_const(_secrets))
        QVERIFY2(!text.contains(secret), "a log line or signal holds a secret");
      // Catches a cookie header as such, in any spelling, even if its value is one that _secrets
      // does not know.
      QVERIFY2(!text.contains(QLatin1String("webvpn="), Qt::CaseInsensitive),
               qPrintable(QStringLiteral("a log line or signal holds a cookie header")));
    }
  }
};

int main(int argc, char** argv) {
  // Before QCoreApplication: setns moves only the calling thread, and threads Qt starts later
  // inherit its namespace.
  netns::RigOptions options = netns::RigOptions::withoutWireGuard();
  options.defaultRoute = false;  // the hidden service is reached through the tunnel or not at all
  options.serverAddresses = {QString::fromLatin1(kServerOtherAddress),
                             QString::fromLatin1(kServerPassingAddress)};
  options.hiddenAddresses = {QString::fromLatin1(kHiddenAddress)};
  options.silentNeighbours = {
      {QString::fromLatin1(kSilentAddress), QString::fromLatin1(kSilentMac)}};
  netns::Rig rig;
  if (!rig.setUp(QString(), options))
    return netns::cannotRun(
        argv[0], "the network namespaces could not be set up: " + rig.problem().toStdString());
  char folder[] = "/tmp/tst_ssl_tunnel-XXXXXX";
  if (!mkdtemp(folder))
    return netns::cannotRun(argv[0], std::string("no temporary folder: ") + std::strerror(errno));
  rig.alsoRemove(folder);
  gRig = &rig;
  gWorkDir = QString::fromLatin1(folder);

  QCoreApplication app(argc, argv);
  gPreviousFilter = QLoggingCategory::installFilter(tunnelCategoryOn);
  int code = 0;
  {
    TestSslTunnel test;
    code = QTest::qExec(&test, argc, argv);
  }
  rig.tearDown();
  return code;
}

#include "tst_ssl_tunnel.moc"
