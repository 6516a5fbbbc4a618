/*
 * Tests WireGuardGoDevice by starting processes and checking the interface, socket file and
 * process ID that each start and end should create or remove. With real wireguard-go, the device
 * configures a tunnel and the wg tool reads the result back as an independent witness. For
 * refusals, hang-ups and delays, the test binary runs itself as a fake, chosen by the environment
 * variable VWM_FAKE_WG. So main() must look for the fake's arguments first, and only then enter a
 * private network namespace and run the tests. Interface names carry the process ID, which lets
 * the cleanup after each test find what this run left behind.
 */
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/ip_prefix.h"
#include "engine/linux/wireguard_device.h"
#include "engine/linux/wireguard_go.h"
#include "support/netns.h"
#include "support/run_task.h"

namespace {

// --- A stand-in for wireguard-go: this very program, run as "PROGRAM -f NAME" with VWM_FAKE_WG
// naming what it does. It lets the tests reach the answers real wireguard-go does not give.

char gFakeSocket[sizeof(sockaddr_un::sun_path)];
// "gated": the fake listens, and ends on SIGTERM, only once this file exists; it then writes
// gFakeEnd.
const char* gFakeGate = nullptr;
// Both paths are globals because a signal handler receives nothing but the signal number. They
// stay null outside "gated" mode, and the code that uses them then skips its step.
const char* gFakeEnd = nullptr;

// Polls for the gate file and returns at once when no gate is set. It is called before the fake
// listens and again from the SIGTERM handler, so removing the file between the two holds up the
// second step as well.
void waitForGate() {
  // 10 * 1000 * 1000 nanoseconds is 10 ms between two looks at the file.
  const timespec pause{0, 10 * 1000 * 1000};
  while (gFakeGate && access(gFakeGate, F_OK) != 0) nanosleep(&pause, nullptr);
}

// The SIGTERM handler. It removes the socket file before it creates the end file, so whoever sees
// the end file knows that the handler ran and was past the unlink.
void fakeTerminate(int) {
  waitForGate();
  unlink(gFakeSocket);
  if (gFakeEnd) {
    // The file stays empty: its existence is the whole message.
    const int file = open(gFakeEnd, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file >= 0) close(file);
  }
  // _exit skips exit handlers and static destructors, which must not run from inside a signal
  // handler.
  _exit(0);
}

// Answers the requests of one connection until the peer hangs up. A request ends at a blank line,
// so bytes are gathered until "\n\n" appears; whatever follows it stays in the buffer as the start
// of the next request.
void fakeServe(int connection, const std::string& mode) {
  std::string buffer;
  char chunk[1024];
  for (;;) {
    size_t end;
    while ((end = buffer.find("\n\n")) == std::string::npos) {
      const ssize_t n = read(connection, chunk, sizeof(chunk));
      // End of stream and a read error are treated alike: a half-received request is dropped and
      // the connection ends.
      if (n <= 0) return;
      buffer.append(chunk, size_t(n));
    }
    // The + 2 takes the blank line along, and erasing the same length leaves the buffer at the
    // next request.
    const std::string request = buffer.substr(0, end + 2);
    buffer.erase(0, end + 2);
    // Hangs up after a complete request without a word, so the client has connected and written
    // but gets no answer.
    if (mode == "close") return;
    // Success is the default answer, which is what a configuration request gets in the modes other
    // than "errno" and "close".
    std::string answer = "errno=0\n\n";
    // Checked before the request is looked at, so in this mode reads are refused just like
    // configuration.
    if (mode == "errno") {
      answer = "errno=22\n\n";
    } else if (request.rfind("get=1\n", 0) == 0) {
      // Two peers (wireguard-go lists each); the later handshake counts, the bytes add up.
      answer =
          "private_key=0000000000000000000000000000000000000000000000000000000000000000\n"
          "listen_port=51820\n"
          "public_key=1111111111111111111111111111111111111111111111111111111111111111\n"
          "last_handshake_time_sec=1690000000\nlast_handshake_time_nsec=999\n"
          "rx_bytes=1000\ntx_bytes=20000000000\n"
          "public_key=2222222222222222222222222222222222222222222222222222222222222222\n"
          "last_handshake_time_sec=1700000123\nlast_handshake_time_nsec=1\n"
          "rx_bytes=300\ntx_bytes=400\n"
          "errno=0\n\n";
    }
    // A short write counts as a lost connection; the rest of the answer is not retried.
    if (write(connection, answer.data(), answer.size()) != ssize_t(answer.size())) return;
  }
}

// The fake's whole life. It returns only when it fails, with 3 for "exit" and 4 when it cannot
// listen; otherwise it runs until a signal ends it.
int runFakeWireGuardGo(const char* name, const std::string& mode) {
  // Written before the mode is acted on, so that a fake which hangs has already told the test
  // which process to look for.
  if (const char* pidFile = getenv("VWM_FAKE_WG_PIDFILE")) {
    FILE* file = fopen(pidFile, "w");
    if (file) {
      fprintf(file, "%d\n", int(getpid()));
      fclose(file);
    }
  }
  // startFailures looks for both the code 3 and this stderr text in the reason that start() gives.
  if (mode == "exit") {
    fprintf(stderr, "fake: cannot create the tun device\n");
    return 3;
  }
  // No socket appears, so the start has to run into its time limit. pause() returns after a
  // handled signal, hence the loop; the SIGTERM handler is not installed yet at this point.
  if (mode == "hang") {
    for (;;) pause();
  }
  // The paths are stored before the handler is installed further down, because the handler reads
  // them. Waiting here, ahead of the socket, keeps start() from finishing until the gate file
  // exists.
  if (mode == "gated") {
    gFakeGate = getenv("VWM_FAKE_WG_GATE");
    gFakeEnd = getenv("VWM_FAKE_WG_END");
    waitForGate();
  }
  // The result is ignored because the directory may well exist already; if it could not be made,
  // bind() below fails and reports it.
  mkdir("/var/run/wireguard", 0755);
  // The path has to be complete before the handler is installed, since the handler unlinks
  // whatever stands here.
  snprintf(gFakeSocket, sizeof(gFakeSocket), "/var/run/wireguard/%s.sock", name);
  // Installed before bind(), so there is no moment when a socket file exists and SIGTERM would end
  // the process without removing it.
  signal(SIGTERM, fakeTerminate);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Both arrays have the size of sun_path, so the whole buffer is copied, terminator included.
  std::memcpy(address.sun_path, gFakeSocket, sizeof(gFakeSocket));
  // Clients can connect as soon as listen() has succeeded, even before accept() is reached: they
  // wait in the queue.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 8) != 0) {
    fprintf(stderr, "fake: cannot listen on %s\n", gFakeSocket);
    return 4;
  }
  for (;;) {
    // One connection is served to its end before the next is accepted, so a client that keeps its
    // connection open holds up the others.
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    fakeServe(connection, mode);
    close(connection);
  }
}

// --- Test helpers.

QString deviceName(char suffix) {
  // Process 12345 and suffix 'a' give "vwm12345a". The process ID keeps runs side by side apart in
  // the shared socket directory, and the name stays within the 15 characters Linux allows.
  // cleanup() relies on this form: the prefix, then exactly one character.
  return QStringLiteral("vwm%1%2").arg(getpid()).arg(QLatin1Char(suffix));
}

// Looks in the network namespace of the calling thread, which is the one main() entered.
bool interfaceExists(const QString& name) {
  return if_nametoindex(name.toLatin1().constData()) != 0;
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// true means the process has ended and has also been reaped. A pid of 0 is refused first, because
// kill() would take it as the caller's whole process group.
bool processGone(qint64 pid) {
  return pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Tells a live socket from a leftover file: connecting to a file nobody listens on is refused. The
// connection is closed again without a request.
bool socketAnswers(const QString& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray bytes = QFile::encodeName(path);
  // The path must be shorter than sun_path; the zeroed address then supplies the terminator.
  std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
  const bool answers =
      fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) close(fd);
  return answers;
}

// A socket file nobody listens on, as a killed wireguard-go leaves it.
bool makeStaleSocket(const QString& path) {
  // The directory may not exist yet when no WireGuard program has run on this machine.
  QDir().mkpath(QFileInfo(path).absolutePath());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray bytes = QFile::encodeName(path);
  std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
  const bool made =
      fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  // Closing a bound Unix socket does not remove its file, and listen() was never called, so later
  // connections are refused.
  if (fd >= 0) close(fd);
  return made;
}

// An exit code of -1 covers a program that did not start, ran out of time or crashed; comparing
// with 0 therefore catches every failure.
struct ToolResult {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
};

// Runs a command-line tool to its end, blocking, with up to 10 seconds for the start and 10 for
// the finish. Failures come back in the result and are not thrown.
ToolResult runTool(const QString& program, const QStringList& arguments,
                   const QByteArray& input = QByteArray()) {
  QProcess process;
  process.start(program, arguments);
  ToolResult result;
  if (!process.waitForStarted(10000)) {
    result.err = process.errorString().toUtf8();
    return result;
  }
  process.write(input);
  // Gives the tool its end of input; one that reads until then would otherwise wait for more.
  process.closeWriteChannel();
  if (!process.waitForFinished(10000)) {
    process.kill();
    // Waits for the killed process to be collected before the QProcess object is destroyed.
    process.waitForFinished();
    result.err = "timed out";
    return result;
  }
  // exitCode() means something only after a normal exit, so a crash is mapped to -1.
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  // Trimming drops the final newline, so splitting the output into lines yields no empty last one.
  result.out = process.readAllStandardOutput().trimmed();
  result.err = process.readAllStandardError().trimmed();
  return result;
}

// Fills 32 bytes as eight 32-bit words. Tests that talk to the fake also use such bytes as a
// public key, since the fake never looks at keys.
QByteArray randomKey() {
  QByteArray key(32, '\0');
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), 8);
  return key;
}

// The public key by wireguard-tools, independent of the code under test.
QByteArray publicKeyOf(const QByteArray& privateKey) {
  // wg takes and prints keys in base64. A failure gives an empty array, which a check for 32 bytes
  // catches.
  const ToolResult result =
      runTool(QStringLiteral("wg"), {QStringLiteral("pubkey")}, privateKey.toBase64() + '\n');
  return result.exitCode == 0 ? QByteArray::fromBase64(result.out) : QByteArray();
}

// Returns the message of a std::runtime_error, or a null string when the action did not throw.
// Other exception types pass through, so a test using this also requires the error to be of that
// type.
QString exceptionText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return QString::fromUtf8(error.what());
  }
  return QString();
}

// The device's calls throw on failure; these turn that into the test's own failure (with the
// reason in the output) rather than an exception that would end the whole run.
std::unique_ptr<WireGuardGoDevice> startDevice(
    const QString& name, int timeoutMs = 5000,
    const QString& program = QStringLiteral("wireguard-go")) {
  try {
    // A null pointer stands for failure here, so callers check the result before using it.
    return test_support::runTask(WireGuardGoDevice::start(name, timeoutMs, program));
  } catch (const std::exception& error) {
    qWarning("start %s: %s", qPrintable(name), error.what());
    return nullptr;
  }
}

bool configured(WireGuardGoDevice& device, const WireGuardSettings& settings) {
  try {
    device.configure(settings);
    return true;
  } catch (const std::exception& error) {
    qWarning("configure %s: %s", qPrintable(device.name()), error.what());
    return false;
  }
}

// An empty optional keeps a failed read apart from counters that are really zero.
std::optional<WireGuardPeerStatistics> statisticsOf(WireGuardGoDevice& device) {
  try {
    return device.peerStatistics();
  } catch (const std::exception& error) {
    qWarning("peerStatistics %s: %s", qPrintable(device.name()), error.what());
    return std::nullopt;
  }
}

// 0 is a real answer, meaning no handshake yet, so a failed read gives -1. A comparison with 0
// thus also proves that the device answered.
qint64 handshakeOf(WireGuardGoDevice& device) {
  try {
    return device.lastHandshake();
  } catch (const std::exception& error) {
    qWarning("lastHandshake %s: %s", qPrintable(device.name()), error.what());
    return -1;
  }
}

}  // namespace

// Qt Test runs the private slots in order, once per row of the matching _data function, with
// initTestCase() first and cleanup() after each run. The tests use different name suffixes, so one
// that fails cannot block the names of the next. They need the namespace and the loopback
// interface that main() prepares.
class TestWireGuardGo : public QObject {
  Q_OBJECT

 private:
  const IpAddress kLoopback = IpAddress::v4(0x7f000001);
  // The bytes 0a c9 00 01 are 10, 201, 0 and 1. With /32, each side lets exactly one address of
  // the other through the tunnel.
  const IpPrefix kAddressA{IpAddress::v4(0x0ac90001), 32};  // 10.201.0.1
  const IpPrefix kAddressB{IpAddress::v4(0x0ac90002), 32};  // 10.201.0.2

  // Given as the program to start, this path makes the device launch the test binary, and main()
  // turns that process into the fake.
  static QString self() { return QCoreApplication::applicationFilePath(); }

  // Logs the tool's own message and leaves it to the caller to fail the test.
  static bool ip(const QStringList& arguments) {
    const ToolResult result = runTool(QStringLiteral("ip"), arguments);
    if (result.exitCode != 0)
      qWarning("ip %s: %s", qPrintable(arguments.join(QLatin1Char(' '))), result.err.constData());
    return result.exitCode == 0;
  }

  // What wireguard-tools reads back from the device over the same socket.
  static QList<QByteArrayList> wgDump(const QString& name) {
    // The dump is tab-separated, one line for the interface and one per peer. A failed call gives
    // an empty list, which the size checks reject.
    const ToolResult result = runTool(QStringLiteral("wg"), {"show", name, "dump"});
    QList<QByteArrayList> lines;
    if (result.exitCode != 0) return lines;
    for (const QByteArray& line : result.out.split('\n')) lines.append(line.split('\t'));
    return lines;
  }

  // 0 stands for a failed read as well as for no port.
  static quint16 listenPort(const QString& name) {
    const ToolResult result = runTool(QStringLiteral("wg"), {"show", name, "listen-port"});
    return result.exitCode == 0 ? quint16(result.out.toUInt()) : 0;
  }

  // The one peer's bytes received and sent, as wireguard-tools reads them; -1 when unreadable.
  static std::pair<qint64, qint64> transfer(const QString& name) {
    // The line reads key, received, sent. Three fields mean exactly one peer: no peer leaves a
    // single empty field, and two peers would give five, because only tabs are split.
    const ToolResult result = runTool(QStringLiteral("wg"), {"show", name, "transfer"});
    const QByteArrayList fields = result.out.split('\t');
    if (result.exitCode != 0 || fields.size() != 3) return {-1, -1};
    return {fields[1].toLongLong(), fields[2].toLongLong()};
  }

  // A failed read gives -1, so waiting for a value above 0 simply goes on.
  static qint64 bytesSent(const QString& name) { return transfer(name).second; }

  // On failure the result is a text that equals none of the expected values, so the comparison
  // fails and shows wg's message.
  static QByteArray wgShow(const QString& name, const QString& field) {
    const ToolResult result = runTool(QStringLiteral("wg"), {"show", name, field});
    return result.exitCode == 0 ? result.out : QByteArray("wg failed: ") + result.err;
  }

  // A fake wireguard-go in the given mode (see runFakeWireGuardGo).
  static std::unique_ptr<WireGuardGoDevice> startFake(const QString& name, const QByteArray& mode,
                                                      int timeoutMs = 5000) {
    // The child finds its mode in the environment. The guard removes the variable on the way out,
    // after the start has finished, so later starts are not affected.
    qputenv("VWM_FAKE_WG", mode);
    struct Unset {
      ~Unset() { qunsetenv("VWM_FAKE_WG"); }
    } unset;
    return startDevice(name, timeoutMs, self());
  }

 private slots:
  // Both programs are required: wireguard-go as the thing under test, wg as the second opinion on
  // it.
  void initTestCase() {
    if (QStandardPaths::findExecutable(QStringLiteral("wireguard-go")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("wg")).isEmpty())
      NETNS_UNAVAILABLE("needs wireguard-go and wg (wireguard-tools)");
  }

  // Socket files live in the machine's /var/run/wireguard: whatever of ours is left goes. So do
  // interfaces a failed test left in the namespace, for the tests after it.
  void cleanup() {
    const QString prefix = QStringLiteral("vwm%1").arg(getpid());
    if (struct if_nameindex* interfaces = if_nameindex()) {
      // The names are gathered first and the interfaces deleted after the list is freed, so
      // nothing is deleted while it is being walked. The list ends at the entry with index 0.
      QStringList leftovers;
      for (struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
        const QString name = QString::fromLatin1(entry->if_name);
        if (name.startsWith(prefix)) leftovers.append(name);
      }
      if_freenameindex(interfaces);
      for (const QString& name : leftovers) ip({"link", "del", name});
    }
    const QDir dir(QStringLiteral("/var/run/wireguard"));
    // The "?" stands for the one-character suffix from deviceName(). QDir::System is needed
    // because sockets are not listed as ordinary files.
    for (const QString& entry : dir.entryList({prefix + QStringLiteral("?.sock")}, QDir::System)) {
      const QString path = dir.filePath(entry);
      // A socket that answers still has a living owner, so its file is left alone.
      if (!socketAnswers(path)) QFile::remove(path);
    }
  }

  void handshake_data() {
    QTest::addColumn<int>("keepalive");
    QTest::addColumn<bool>("sendTraffic");
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("traffic through the tunnel") << 0 << true << "127.0.0.1";
    // With no datagram sent, the one-second keepalive alone has to bring about the handshake.
    QTest::newRow("keepalive alone") << 1 << false << "127.0.0.1";
    QTest::newRow("IPv6 endpoint") << 0 << true << "::1";
  }
  // Two real devices in one namespace act as each other's peer over loopback. The settings are
  // checked through wg first, then a handshake is awaited, and last the peer is replaced to see
  // that its state goes with it.
  void handshake() {
    QFETCH(int, keepalive);
    QFETCH(bool, sendTraffic);
    QFETCH(QString, endpoint);
    const IpAddress peer = IpAddress::parse(endpoint).value();
    const QString nameA = deviceName('a');
    const QString nameB = deviceName('b');
    auto a = startDevice(nameA);
    QVERIFY(a);
    auto b = startDevice(nameB);
    QVERIFY(b);
    QCOMPARE(a->kind(), QStringLiteral("wireguard-go"));
    QCOMPARE(a->name(), nameA);
    QVERIFY(a->processId() > 0);
    QVERIFY(a->processId() != b->processId());
    QCOMPARE(handshakeOf(*a), 0);
    QVERIFY(ip({"link", "set", nameA, "up"}));
    QVERIFY(ip({"link", "set", nameB, "up"}));
    if (sendTraffic) {
      // The peer form of the address also creates a route to B's address through A's interface, so
      // a datagram sent there enters the tunnel.
      QVERIFY(
          ip({"addr", "add", kAddressA.toString(), "peer", kAddressB.toString(), "dev", nameA}));
    }
    // The ports are read once both interfaces are up, as each goes into the other side's
    // configuration; a 0 would leave the peer unreachable.
    const quint16 portA = listenPort(nameA);
    const quint16 portB = listenPort(nameB);
    QVERIFY(portA != 0 && portB != 0);

    const QByteArray privateA = randomKey();
    const QByteArray privateB = randomKey();
    const QByteArray publicA = publicKeyOf(privateA);
    const QByteArray publicB = publicKeyOf(privateB);
    QCOMPARE(publicA.size(), 32);
    QCOMPARE(publicB.size(), 32);

    // Keys and ports are crossed: each side gets its own private key and the other's public key
    // and port. Only A may have a keepalive, so A is the side that starts the handshake.
    QVERIFY(configured(*a, {privateA, publicB, peer, portB, keepalive, {kAddressB}}));
    QVERIFY(configured(*b, {privateB, publicA, peer, portA, 0, {kAddressA}}));

    // Read back with wireguard-tools: interface line, then the one peer.
    const QList<QByteArrayList> dump = wgDump(nameA);
    QCOMPARE(dump.size(), 2);
    QCOMPARE(dump[0].size(), 4);
    // The device derives this public key from the private key it was given, so a match with wg's
    // own derivation shows that all of it arrived.
    QCOMPARE(dump[0][1], publicA.toBase64());  // the private key went over intact
    QCOMPARE(dump[1].size(), 8);
    QCOMPARE(dump[1][0], publicB.toBase64());
    const QByteArray host = peer.toString().toLatin1();
    // An IPv6 host is shown in brackets, as in "[::1]:" followed by the port, to keep its colons
    // apart from the port's.
    QCOMPARE(dump[1][2], (peer.isV6() ? '[' + host + ']' : host) + ':' + QByteArray::number(portB));
    QCOMPARE(dump[1][3], QByteArray("10.201.0.2/32"));
    QCOMPARE(dump[1][7], keepalive == 0 ? QByteArray("off") : QByteArray::number(keepalive));

    QUdpSocket udp;
    // Each poll sends another datagram, because outgoing traffic is what makes A start a
    // handshake. Nothing has to receive it on port 9.
    const auto handshaken = [&] {
      if (sendTraffic) udp.writeDatagram("ping", QHostAddress(kAddressB.address.toString()), 9);
      return handshakeOf(*a) > 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(handshaken(), 30000);
    // B is polled separately: the answering side counts the handshake only when the first packet
    // under the new keys arrives, which can be later than on A.
    QTRY_VERIFY_WITH_TIMEOUT(handshakeOf(*b) > 0, 30000);
    // Seconds since the epoch (not nanoseconds, not a duration).
    QVERIFY(qAbs(handshakeOf(*a) - QDateTime::currentSecsSinceEpoch()) < 3600);
    // Both ways carried bytes (the handshake at least); what wireguard-tools reads a moment
    // later is no less.
    const std::optional<WireGuardPeerStatistics> statistics = statisticsOf(*a);
    QVERIFY(statistics);
    QVERIFY(statistics->rxBytes > 0 && statistics->txBytes > 0);
    // Read after the device's own statistics, since the counters only grow; in the other order
    // traffic in between could break the comparisons. An unreadable transfer gives -1 and fails
    // them too.
    const auto [received, sent] = transfer(nameA);
    QVERIFY(qint64(statistics->rxBytes) <= received);
    QVERIFY(qint64(statistics->txBytes) <= sent);

    // A new configuration replaces the peer: the handshake was the old peer's.
    const QByteArray otherPeer = publicKeyOf(randomKey());
    QVERIFY(configured(*a, {privateA, otherPeer, peer, portB, 0, {kAddressB}}));
    const QList<QByteArrayList> replaced = wgDump(nameA);
    // Still one interface line and one peer line: the new peer took the old one's place and was
    // not added beside it.
    QCOMPARE(replaced.size(), 2);
    QCOMPARE(replaced[1][0], otherPeer.toBase64());
    QCOMPARE(handshakeOf(*a), 0);
  }

  // A is given a public key that does not belong to B, while B is configured correctly for A. The
  // test first waits until A has sent bytes, as missing handshakes would prove nothing if A had
  // never tried.
  void wrongPeerKeyNeverHandshakes() {
    const QString nameA = deviceName('c');
    const QString nameB = deviceName('d');
    auto a = startDevice(nameA);
    QVERIFY(a);
    auto b = startDevice(nameB);
    QVERIFY(b);
    QVERIFY(ip({"link", "set", nameA, "up"}));
    QVERIFY(ip({"link", "set", nameB, "up"}));
    QVERIFY(ip({"addr", "add", kAddressA.toString(), "peer", kAddressB.toString(), "dev", nameA}));
    const quint16 portA = listenPort(nameA);
    const quint16 portB = listenPort(nameB);
    const QByteArray privateA = randomKey();
    const QByteArray privateB = randomKey();
    const QByteArray wrongB = publicKeyOf(randomKey());
    QVERIFY(configured(*a, {privateA, wrongB, kLoopback, portB, 1, {kAddressB}}));
    QVERIFY(configured(*b, {privateB, publicKeyOf(privateA), kLoopback, portA, 0, {kAddressA}}));

    // Handshake initiations do go out to B...
    QUdpSocket udp;
    const auto sent = [&] {
      udp.writeDatagram("ping", QHostAddress(kAddressB.address.toString()), 9);
      return bytesSent(nameA) > 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(sent(), 30000);
    // ...and B, which cannot read them, never completes one, retries included.
    for (int i = 0; i < 6; ++i) {
      // Six rounds of 500 ms watch for about three seconds, with fresh traffic in each. Comparing
      // with 0 also fails on -1, so both devices must keep answering.
      udp.writeDatagram("ping", QHostAddress(kAddressB.address.toString()), 9);
      QTest::qWait(500);
      QCOMPARE(handshakeOf(*a), 0);
      QCOMPARE(handshakeOf(*b), 0);
    }
  }

  void startFailures_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("program");  // empty: wireguard-go
    QTest::addColumn<QByteArray>("fakeMode");
    QTest::addColumn<QStringList>("reasonHas");
    QTest::newRow("program missing")
        << deviceName('m') << QStringLiteral("/nonexistent/wireguard-go") << QByteArray()
        << QStringList{"wireguard-go is not installed"};
    // The exit code and the program's stderr must both reach the reason.
    QTest::newRow("program exits")
        << deviceName('e') << self() << QByteArray("exit")
        << QStringList{"exited with code 3", "fake: cannot create the tun device"};
    // This name has 17 characters and Linux allows 15.
    QTest::newRow("name too long") << QStringLiteral("vwm-name-too-long") << QString()
                                   << QByteArray() << QStringList{"not a valid interface name"};
    QTest::newRow("name with a slash") << QStringLiteral("vwm/x") << QString() << QByteArray()
                                       << QStringList{"not a valid interface name"};
  }
  // Besides the reason, a failed start must leave neither an interface nor a socket file under the
  // name.
  void startFailures() {
    QFETCH(QString, name);
    QFETCH(QString, program);
    QFETCH(QByteArray, fakeMode);
    QFETCH(QStringList, reasonHas);
    if (!fakeMode.isEmpty()) qputenv("VWM_FAKE_WG", fakeMode);
    const QString reason = exceptionText([&] {
      test_support::runTask(WireGuardGoDevice::start(
          name, 5000, program.isEmpty() ? QStringLiteral("wireguard-go") : program));
    });
    // Removed before the checks, because a failing QVERIFY returns from the function at once and
    // would leave the variable set for later tests.
    qunsetenv("VWM_FAKE_WG");
    QVERIFY2(!reason.isEmpty(), "start did not fail");
    for (const QString& part : reasonHas) QVERIFY2(reason.contains(part), qPrintable(reason));
    QVERIFY(!interfaceExists(name));
    QVERIFY(!QFileInfo::exists(WireGuardGoDevice::socketPath(name)));
  }

  // The hanging fake never opens a socket, so the 300 ms limit must end the start. Its pid file
  // shows that a process really ran, and that process must then be gone and reaped, not just
  // abandoned.
  void startTimesOutAndEndsProcess() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    qputenv("VWM_FAKE_WG_PIDFILE", QFile::encodeName(pidFile));
    const QString name = deviceName('h');
    qputenv("VWM_FAKE_WG", "hang");
    const QString reason =
        exceptionText([&] { test_support::runTask(WireGuardGoDevice::start(name, 300, self())); });
    qunsetenv("VWM_FAKE_WG");
    qunsetenv("VWM_FAKE_WG_PIDFILE");
    QVERIFY2(reason.contains(QStringLiteral("did not open its control socket")),
             qPrintable(reason));
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const qint64 pid = file.readAll().trimmed().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY(processGone(pid));
  }

  // A second start of a running name must fail, not mistake the first one's socket for its own.
  void startRefusesNameInUse() {
    const QString name = deviceName('u');
    auto first = startDevice(name);
    QVERIFY(first);
    const QString reason =
        exceptionText([&] { test_support::runTask(WireGuardGoDevice::start(name)); });
    QVERIFY2(reason.contains(QStringLiteral("already")), qPrintable(reason));
    QVERIFY(interfaceExists(name));
    // A result of 0, not -1, shows that the first device still answers after the refused second
    // start.
    QCOMPARE(handshakeOf(*first), 0);
  }

  // close() awaited, or the destructor's blocking stop when it was not.
  void endRemovesInterfaceAndSocket_data() {
    QTest::addColumn<bool>("close");
    QTest::newRow("closed") << true;
    QTest::newRow("destroyed") << false;
  }
  void endRemovesInterfaceAndSocket() {
    QFETCH(bool, close);
    const QString name = deviceName('r');
    auto device = startDevice(name);
    QVERIFY(device);
    QVERIFY(ip({"link", "set", name, "up"}));
    // Kept now, because processId() is 0 after close().
    const qint64 pid = device->processId();
    QVERIFY(interfaceExists(name));
    QVERIFY(socketAnswers(WireGuardGoDevice::socketPath(name)));
    if (close) {
      test_support::runTask(device->close());
      QCOMPARE(device->processId(), 0);
      QVERIFY(!interfaceExists(name));
      test_support::runTask(device->close());  // again: nothing left to do
    }
    // In the "closed" row this checks that destroying an already closed device does no harm; in
    // the other row it is the only thing that stops the process.
    device.reset();
    QVERIFY(!interfaceExists(name));
    QVERIFY(!QFileInfo::exists(WireGuardGoDevice::socketPath(name)));
    QVERIFY(processGone(pid));
  }

  // A fake that listens, and ends on SIGTERM, only once a file exists that a zero timer of this
  // thread makes: start() and close() succeed only if the event loop runs while they wait.
  void startAndCloseLeaveTheLoopRunning() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString gate = dir.filePath(QStringLiteral("gate"));
    const QString end = dir.filePath(QStringLiteral("end"));
    qputenv("VWM_FAKE_WG_GATE", QFile::encodeName(gate));
    qputenv("VWM_FAKE_WG_END", QFile::encodeName(end));
    // A guard is used because the checks below can return early. The gate paths have to be in the
    // environment when the fake starts, as it reads them then.
    struct Unset {
      ~Unset() {
        qunsetenv("VWM_FAKE_WG_GATE");
        qunsetenv("VWM_FAKE_WG_END");
      }
    } unset;
    int ticks = 0;
    const auto openGate = [&] {
      ++ticks;
      QFile file(gate);
      file.open(QIODevice::WriteOnly);
    };
    // Queued before the start, the timer can fire only when this thread's event loop runs. Without
    // that no gate file appears, the fake does not listen and the start times out. One tick
    // afterwards shows that it fired while start() waited.
    QTimer::singleShot(0, openGate);
    auto device = startFake(deviceName('g'), "gated");
    QVERIFY(device);
    QCOMPARE(ticks, 1);

    // Closes the gate again, so the fake's SIGTERM handler waits until the second timer has fired
    // during close().
    QVERIFY(QFile::remove(gate));
    QTimer::singleShot(0, openGate);
    const qint64 pid = device->processId();
    test_support::runTask(device->close());
    QCOMPARE(ticks, 2);
    // It ended by itself, not by the SIGKILL that follows a SIGTERM it had not obeyed in time.
    QVERIFY(QFileInfo::exists(end));
    QVERIFY(processGone(pid));
    QVERIFY(!QFileInfo::exists(WireGuardGoDevice::socketPath(deviceName('g'))));
  }

  // Where the kernel has no WireGuard (as here), wireguard-go takes over.
  void createFallsBackToWireGuardGo() {
    const QString name = deviceName('f');
    std::unique_ptr<WireGuardDevice> device;
    const QString reason = exceptionText([&] {
      device =
          test_support::runTask(createWireGuardDevice(name, true, QStringLiteral("wireguard-go")));
    });
    QVERIFY2(device, qPrintable(reason));
    // Tries to add a kernel WireGuard interface under another name to learn which kind to expect,
    // so the test holds on kernels with and without WireGuard.
    if (ToolResult probe =
            runTool(QStringLiteral("ip"), {"link", "add", deviceName('p'), "type", "wireguard"});
        probe.exitCode == 0) {
      // The probe was only a question, so its interface goes at once.
      ip({"link", "del", deviceName('p')});
      QCOMPARE(device->kind(), QStringLiteral("kernel"));
    } else {
      QCOMPARE(device->kind(), QStringLiteral("wireguard-go"));
    }
    QCOMPARE(device->name(), name);
    QVERIFY(interfaceExists(name));
    QCOMPARE(device->lastHandshake(), 0);
    test_support::runTask(device->close());
    QVERIFY(!interfaceExists(name));
  }

  // wg show reads back what configure() sent: the mark, endpoints and allowed IPs of both
  // families.
  void settingsReadBack_data() {
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QStringList>("allowedIps");
    QTest::addColumn<quint32>("fwmark");
    QTest::addColumn<QByteArray>("shownEndpoint");
    QTest::addColumn<QByteArray>("shownAllowedIps");
    QTest::addColumn<QByteArray>("shownFwmark");
    QTest::newRow("IPv4, a mark") << "127.0.0.1" << QStringList{"10.201.0.2/32"} << 0xca6cu
                                  << QByteArray("127.0.0.1:51820") << QByteArray("10.201.0.2/32")
                                  << QByteArray("0xca6c");
    QTest::newRow("IPv6 endpoint and block, no mark")
        << "::1" << QStringList{"fd00:77::/64"} << 0u << QByteArray("[::1]:51820")
        << QByteArray("fd00:77::/64") << QByteArray("off");
    QTest::newRow("IPv6 endpoint in full")
        << "2001:db8::5" << QStringList{"::/0"} << 1u << QByteArray("[2001:db8::5]:51820")
        << QByteArray("::/0") << QByteArray("0x1");
    QTest::newRow("everything, both families, host bits cleared")
        << "127.0.0.1" << QStringList{"0.0.0.0/0", "::/0", "10.201.0.9/24", "fd00:77::1/64"}
        << 0xffffffffu << QByteArray("127.0.0.1:51820")
        << QByteArray("0.0.0.0/0,10.201.0.0/24,::/0,fd00:77::/64") << QByteArray("0xffffffff");
  }
  void settingsReadBack() {
    QFETCH(QString, endpoint);
    QFETCH(QStringList, allowedIps);
    QFETCH(quint32, fwmark);
    QFETCH(QByteArray, shownEndpoint);
    QFETCH(QByteArray, shownAllowedIps);
    QFETCH(QByteArray, shownFwmark);
    const QString name = deviceName('s');
    auto device = startDevice(name);
    QVERIFY(device);
    WireGuardSettings settings{
        randomKey(), publicKeyOf(randomKey()), IpAddress::parse(endpoint).value(), 51820, 0, {},
        fwmark};
    // The parse result is dereferenced unchecked, so every row must hold valid blocks.
    for (const QString& block : allowedIps) settings.allowedIps.append(*IpPrefix::parse(block));
    QVERIFY(configured(*device, settings));
    QCOMPARE(wgShow(name, QStringLiteral("fwmark")), shownFwmark);
    // The output is the peer's key, a tab and the value. value(1) gives an empty array when there
    // is no tab, so a failed wg call ends in a failed comparison, not an access out of range.
    QCOMPARE(wgShow(name, QStringLiteral("endpoints")).split('\t').value(1), shownEndpoint);
    QByteArray shown = wgShow(name, QStringLiteral("allowed-ips")).split('\t').value(1);
    QByteArrayList blocks = shown.split(' ');
    // Sorted so that the order in which wg lists the blocks does not matter.
    std::sort(blocks.begin(), blocks.end());
    QCOMPARE(blocks.join(','), shownAllowedIps);

    // A configuration without a mark takes the earlier one away.
    settings.fwmark = 0;
    QVERIFY(configured(*device, settings));
    QCOMPARE(wgShow(name, QStringLiteral("fwmark")), QByteArray("off"));
  }

  // A wireguard-go killed outright leaves its socket file; the next start of the name works, and
  // the dead device's end does not take the new one's interface.
  void killedRunLeavesNothingInTheWay() {
    const QString name = deviceName('k');
    auto dead = startDevice(name);
    QVERIFY(dead);
    const qint64 pid = dead->processId();
    // SIGKILL cannot be handled, so wireguard-go gets no chance to remove its socket file.
    QCOMPARE(kill(pid_t(pid), SIGKILL), 0);
    // Polled, because the process counts as gone only once it has been reaped, which happens some
    // time after the signal.
    QTRY_VERIFY(processGone(pid));
    QTRY_VERIFY(!interfaceExists(name));
    QVERIFY(QFileInfo::exists(WireGuardGoDevice::socketPath(name)));

    auto next = startDevice(name);

    QVERIFY(next);
    QVERIFY(interfaceExists(name));
    // The dead device is destroyed only now, when the name already belongs to the new one.
    dead.reset();
    QVERIFY(interfaceExists(name));
    QCOMPARE(handshakeOf(*next), 0);
    next.reset();
    QVERIFY(!interfaceExists(name));
    QVERIFY(!QFileInfo::exists(WireGuardGoDevice::socketPath(name)));
  }

  // A persistent tun of the name outlives any wireguard-go attached to it: the device removes it.
  void leftoverTunIsRemoved_data() {
    QTest::addColumn<bool>("staleSocket");
    QTest::newRow("tun alone") << false;
    QTest::newRow("tun and a stale socket") << true;
  }
  void leftoverTunIsRemoved() {
    QFETCH(bool, staleSocket);
    const QString name = deviceName('t');
    QVERIFY(ip({"tuntap", "add", "mode", "tun", "name", name}));
    if (staleSocket) QVERIFY(makeStaleSocket(WireGuardGoDevice::socketPath(name)));
    auto device = startDevice(name);
    QVERIFY(device);
    QVERIFY(interfaceExists(name));
    QCOMPARE(handshakeOf(*device), 0);
    // Closing the process would not remove a persistent tun, so a missing interface afterwards
    // shows that the device deleted it itself.
    device.reset();
    QVERIFY(!interfaceExists(name));
    QVERIFY(!QFileInfo::exists(WireGuardGoDevice::socketPath(name)));
  }

  // The fake refuses each request with errno 22. The reason must carry that number but neither
  // key, in hex, as the control protocol writes keys, or in base64, as wg does. Only the hex
  // search ignores case, since case is part of a base64 value.
  void refusedRequestKeepsKeysOutOfTheReason() {
    const QString name = deviceName('x');
    auto device = startFake(name, "errno");
    QVERIFY(device);
    const QByteArray privateKey = randomKey();
    const QByteArray publicKey = randomKey();
    const QString reason = exceptionText([&] {
      device->configure({privateKey, publicKey, kLoopback, 51820, 25, {kAddressB}});
    });
    QVERIFY2(reason.contains(QStringLiteral("errno 22")), qPrintable(reason));
    for (const QByteArray& key : {privateKey, publicKey}) {
      QVERIFY(!reason.contains(QString::fromLatin1(key.toHex()), Qt::CaseInsensitive));
      QVERIFY(!reason.contains(QString::fromLatin1(key.toBase64())));
    }
    // Reading is refused as well and must throw, not pass for "no handshake".
    QVERIFY(!exceptionText([&] { device->lastHandshake(); }).isEmpty());
  }

  void badSettingsAreRefused_data() {
    QTest::addColumn<int>("privateSize");
    QTest::addColumn<int>("publicSize");
    QTest::addColumn<int>("keepalive");
    QTest::newRow("short private key") << 31 << 32 << 25;
    QTest::newRow("long public key") << 32 << 33 << 25;
    QTest::newRow("no keys") << 0 << 0 << 25;
    QTest::newRow("negative keepalive") << 32 << 32 << -1;
    // One above 65535, the largest value that fits 16 bits.
    QTest::newRow("keepalive too long") << 32 << 32 << 65536;
  }
  void badSettingsAreRefused() {
    QFETCH(int, privateSize);
    QFETCH(int, publicSize);
    QFETCH(int, keepalive);
    // Answers every request with success: only the device's own checks can refuse.
    auto device = startFake(deviceName('v'), "ok");
    QVERIFY(device);
    // Cuts the random key to the wanted length, 31 bytes in the first row, and would pad a longer
    // one with 'k'.
    const QByteArray privateKey = randomKey().left(privateSize).leftJustified(privateSize, 'k');
    const QString reason = exceptionText([&] {
      device->configure(
          {privateKey, QByteArray(publicSize, 'p'), kLoopback, 51820, keepalive, {kAddressB}});
    });
    QVERIFY(!reason.isEmpty());
    // Any text contains the empty string, so with an empty key the check below would fail for no
    // reason.
    if (privateSize > 0)
      QVERIFY(!reason.contains(QString::fromLatin1(privateKey.toHex()), Qt::CaseInsensitive));
  }

  void answersAreRead_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<bool>("fails");
    QTest::newRow("two peers: the later handshake, the sums") << QByteArray("ok") << false;
    QTest::newRow("connection closed") << QByteArray("close") << true;
  }
  // Starting succeeds in both modes, since the fake listens in both. The difference shows only
  // when a request is sent: "close" hangs up in place of an answer, and configure() and
  // lastHandshake() must both report that.
  void answersAreRead() {
    QFETCH(QByteArray, mode);
    QFETCH(bool, fails);
    auto device = startFake(deviceName('w'), mode);
    QVERIFY(device);
    const WireGuardSettings settings{randomKey(), randomKey(), kLoopback, 51820, 25, {kAddressB}};
    if (fails) {
      const QString reason = exceptionText([&] { device->configure(settings); });
      QVERIFY2(reason.contains(QStringLiteral("does not answer")), qPrintable(reason));
      QVERIFY(!exceptionText([&] { device->lastHandshake(); }).isEmpty());
    } else {
      QVERIFY(configured(*device, settings));
      const std::optional<WireGuardPeerStatistics> statistics = statisticsOf(*device);
      QVERIFY(statistics);
      // The fake's peers report 1690000000 and 1700000123, and the later one is expected. The sums
      // are 1000 + 300 = 1300 received and 20000000000 + 400 = 20000000400 sent, which does not
      // fit 32 bits and so shows that the counters are wider.
      QCOMPARE(statistics->lastHandshake, Q_INT64_C(1700000123));
      QCOMPARE(statistics->rxBytes, Q_UINT64_C(1300));
      QCOMPARE(statistics->txBytes, Q_UINT64_C(20000000400));
      QCOMPARE(handshakeOf(*device), Q_INT64_C(1700000123));
    }
    const qint64 pid = device->processId();
    device.reset();
    QVERIFY(processGone(pid));
    QVERIFY(!QFileInfo::exists(WireGuardGoDevice::socketPath(deviceName('w'))));
  }
};

// The fake's branch comes before anything else: the child is already in the namespace of the test
// that started it and must not make another. The two arguments and the variable are all required,
// so an ordinary test run is not taken for the fake.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "-f") == 0 && getenv("VWM_FAKE_WG"))
    return runFakeWireGuardGo(argv[2], getenv("VWM_FAKE_WG"));

  // Before QCoreApplication: setns moves only the calling thread, and every thread and child
  // (wireguard-go included) started later lives in the test's own namespace.
  netns::Namespaces ns({"vwmtestwg"});
  if (!ns.create() || !ns.enter(0)) return netns::cannotRun(argv[0], ns.problem());
  if (netns::run({"ip", "link", "set", "lo", "up"}) != 0)
    return netns::cannotRun(argv[0], "cannot bring up lo in " + ns.name(0));

  QCoreApplication app(argc, argv);
  TestWireGuardGo test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_wireguard_go.moc"
