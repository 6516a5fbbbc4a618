// The engine service as another member of its group attacks it, in network namespaces this test
// makes: "alice" (root here) owns a full tunnel; "bob" (nobody, a member through the engine's
// group) pipelines bypass lists, floods it with connections while it runs at systemd's default
// descriptor limit, and sends long requests without ever reading. Alice's tunnel stays hers and
// whole, she can always reach the engine, and root's memory stays small.
#include <sys/resource.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "core/services/local_socket_transport.h"
#include "support/built_path.h"
#include "support/netns_rig.h"
#include "support/other_user.h"
#include "test_util.h"

namespace {

constexpr int kHandshakeLimitMs = 4000;
constexpr uid_t kBob = 65534;  // nobody, in nogroup: the engine's group here

netns::Rig* rig = nullptr;

QString networkState() {
  return netns::networkState(rig->clientResolvConf());
}

QString callError(LocalSocketTransport& transport, const QString& method,
                  const std::optional<ChannelMap>& args = std::nullopt) {
  try {
    run(transport.invoke(method, args));
  } catch (const ChannelError& error) {
    return error.code();
  }
  return QString();
}

// The answers on a connection, one per line, until `count` came or the end; the status events
// every client is sent come between them and are left out.
QList<QByteArray> readAnswers(int fd, int count) {
  QByteArray text;
  QList<QByteArray> answers;
  char buffer[4096];
  while (answers.size() < count && other_user::readable(fd, 10000)) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, got);
    qsizetype end;
    while ((end = text.indexOf('\n')) >= 0) {
      const QByteArray line = text.left(end);
      text.remove(0, end + 1);
      if (!line.startsWith("{\"event\"")) answers.append(line);
    }
  }
  return answers;
}

// A number from /proc/PID/status in KiB ("VmHWM", "VmRSS").
qint64 memoryKiB(qint64 pid, const char* field) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QLatin1String(field)),
                                QRegularExpression::MultilineOption);
  return line.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong();
}

}  // namespace

class TstEngineAbuse : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void cleanup();
  void bypassFromAnotherMemberNeverReachesTheOwnersTunnel();
  void connectionFloodLeavesTheOwnerInCharge();
  void clientThatNeverReadsIsDropped();

 private:
  void startEngine();
  ChannelMap connectMap() const;
  void connectAlice();
  void waitForStatus(LocalSocketTransport& transport, const QString& status);
  // The tunnel takes everything, as a full tunnel should: nothing bypasses it.
  void verifyWholeTunnel();

  QTemporaryDir _dir;
  netns::EngineProcess _engine;
  QString _socket;
  QString _interface;
  QString _before;
  std::unique_ptr<LocalSocketTransport> _alice;
  std::unique_ptr<netns::HiddenService> _hidden;
};

void TstEngineAbuse::initTestCase() {
  QVERIFY(rig);
  // Bob walks into the folder to reach the socket.
  QVERIFY(QFile::setPermissions(
      _dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
  _hidden = std::make_unique<netns::HiddenService>();
  QVERIFY(_hidden->start(QStringLiteral("/run/netns/") + rig->serverNs()));
  _socket = _dir.filePath(QStringLiteral("engine.sock"));
  _interface = QStringLiteral("vwma") + QString::number(::getpid() % 100000);
  _before = networkState();
}

void TstEngineAbuse::cleanupTestCase() {
  _alice.reset();
  _engine.stop();
  _hidden.reset();
}

// Each test has an engine of its own, at systemd's default limit of 1024 descriptors.
void TstEngineAbuse::init() {
  startEngine();
}

void TstEngineAbuse::cleanup() {
  if (_alice) {
    callError(*_alice, "disconnect");
    waitForStatus(*_alice, "disconnected");
    _alice.reset();
  }
  _engine.stop();
  QVERIFY2(networkState() == _before, qPrintable(netns::stateDifference(_before, networkState())));
}

void TstEngineAbuse::startEngine() {
  QVERIFY2(
      _engine.start(QStringLiteral("prlimit"),
                    {"--nofile=1024:1024", builtPath(VARROWMEDE_ENGINED_PATH), "--socket", _socket,
                     "--state-dir", _dir.filePath("state"), "--group", "nogroup", "--interface",
                     _interface, "--resolv-conf", rig->clientResolvConf(), "--handshake-timeout-ms",
                     QString::number(kHandshakeLimitMs), "--no-resolved"}),
      _engine.output().constData());
}

ChannelMap TstEngineAbuse::connectMap() const {
  return ChannelMap{{"server", QString::fromLatin1(netns::kServerAddress)},
                    {"port", int(netns::kWireGuardPort)},
                    {"protocol", "wireguard"},
                    {"username", "alice"},
                    {"password", ""},
                    {"serverPublicKey", rig->serverKeys().publicKey},
                    {"clientPrivateKey", rig->clientKeys().privateKey},
                    {"clientIpAddress", "10.77.0.10/32"},
                    {"dnsServers", QStringList{"10.77.0.1"}},
                    {"doh", QStringList{}},
                    {"dnsFallback", QStringList{}},
                    {"dnsStrategy", "system"},
                    {"sessionCookie", ""},
                    {"routes", QStringList{"192.168.77.0/24"}},
                    {"splitRouting", false}};
}

void TstEngineAbuse::connectAlice() {
  _alice = std::make_unique<LocalSocketTransport>(_socket);
  QCOMPARE(callError(*_alice, "connect", connectMap()), QString());
  waitForStatus(*_alice, "connected");
  verifyWholeTunnel();
}

void TstEngineAbuse::waitForStatus(LocalSocketTransport& transport, const QString& status) {
  QString last;
  QTRY_VERIFY2_WITH_TIMEOUT(
      (last = run(transport.invoke("getStatus", std::nullopt)).toString()) == status,
      qPrintable("status " + last), kHandshakeLimitMs + 5000);
}

void TstEngineAbuse::verifyWholeTunnel() {
  const QString rules = netns::ipText({"-4", "rule", "show"});
  QVERIFY2(!rules.contains(" to "), qPrintable(rules));
  QVERIFY(netns::ipText({"-4", "route", "get", "203.0.113.7"}).contains("dev " + _interface));
  QCOMPARE(netns::greeting(), QByteArray(netns::kGreeting));
}

// Bob pipelines bypass lists - six at once, the first three of the size that held the engine
// for seconds, with the four quarters of all addresses - while the engine is idle; alice then
// connects. None of bob's lists reaches her tunnel, then or later, and while it is up bob is
// refused outright.
void TstEngineAbuse::bypassFromAnotherMemberNeverReachesTheOwnersTunnel() {
  const QStringList quarters{"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2"};
  QStringList huge(60000, QStringLiteral("localhost"));
  huge += quarters;
  QByteArray pipelined;
  for (int i = 1; i <= 6; ++i) {
    pipelined += LocalSocketTransport::encodeRequest(
        i, "applyBypassRoutes",
        ChannelMap{{"routes", i <= 3 ? huge : QStringList{"localhost"} + quarters}});
  }
  const QByteArray later = LocalSocketTransport::encodeRequest(
      7, "applyBypassRoutes", ChannelMap{{"routes", QStringList{"localhost"} + quarters}});
  const QString path = _socket;

  other_user::Child bob;
  QVERIFY(bob.start({kBob, kBob, 0}, [&](const other_user::Child::Link& link) {
    const int fd = other_user::connectTo(path);
    if (fd < 0 || !other_user::writeAll(fd, pipelined)) return 10;
    link.report(0);  // sent: alice goes now
    int accepted = 0;
    const QList<QByteArray> six = readAnswers(fd, 6);
    for (const QByteArray& answer : six) accepted += answer.contains("\"ok\":true");
    link.report(six.size() == 6 ? accepted : -1);  // every one answered, none taken
    link.waitForRelease();
    // Alice's tunnel is up now.
    if (!other_user::writeAll(fd, later)) return 11;
    const QByteArray answer = readAnswers(fd, 1).value(0);
    link.report(answer.contains("ENGINE_BUSY") ? 1 : answer.isEmpty() ? 3 : 2);
    return 0;
  }));
  QCOMPARE(bob.report(10000), std::optional<qint64>(0));
  connectAlice();
  QCOMPARE(bob.report(30000).value_or(-1), 0);
  verifyWholeTunnel();
  bob.release();
  QCOMPARE(bob.report(10000).value_or(-1), 1);
  QCOMPARE(bob.finish(), 0);
  // Long after, nothing of bob's has arrived.
  QTest::qWait(2000);
  verifyWholeTunnel();
  QCOMPARE(netns::ipText({"-4", "route", "show", "proto", "151"}), QString());
}

// Bob opens 1,100 connections (more than the engine's 1,024 descriptors): eight are served and
// the rest closed at once. Alice, connected before, still controls her tunnel, and a new
// connection of root's gets in.
void TstEngineAbuse::connectionFloodLeavesTheOwnerInCharge() {
  connectAlice();
  const QString path = _socket;
  const QByteArray request("{\"id\":1,\"method\":\"getStatus\",\"args\":null}\n");
  other_user::Child bob;
  QVERIFY(bob.start({kBob, kBob, 2048}, [&](const other_user::Child::Link& link) {
    static int connections[1100];
    int opened = 0;
    for (int& fd : connections) {
      fd = other_user::connectTo(path);
      opened += fd >= 0 ? 1 : 0;
    }
    int served = 0;
    for (const int fd : connections) {
      if (fd >= 0 && other_user::writeAll(fd, request) && other_user::answered(fd, 2000)) ++served;
    }
    link.report(opened);
    link.report(served);
    link.waitForRelease();
    return 0;
  }));
  QCOMPARE(bob.report(120000), std::optional<qint64>(1100));
  QCOMPARE(bob.report(120000), std::optional<qint64>(8));

  // While bob holds his connections.
  LocalSocketTransport root(_socket);
  QCOMPARE(run(root.invoke("getStatus", std::nullopt)).toString(), QString("connected"));
  QCOMPARE(callError(root, "disconnect"), QString("ENGINE_BUSY"));
  QCOMPARE(callError(*_alice, "disconnect"), QString());
  waitForStatus(*_alice, "disconnected");
  _alice.reset();
  QCOMPARE(bob.finish(), 0);
}

// Bob sends 1 MB method names and then a flood of small requests on one connection and never
// reads the answers: the engine drops him before they pile up, and its memory stays under
// 64 MiB.
void TstEngineAbuse::clientThatNeverReadsIsDropped() {
  connectAlice();
  const QString path = _socket;
  const QByteArray longName =
      "{\"id\":1,\"method\":\"" + QByteArray(1024 * 1024, 'm') + "\",\"args\":null}\n";
  QByteArray small;
  for (int i = 0; i < 1000; ++i) small += "{\"id\":2,\"method\":\"getStatus\",\"args\":null}\n";
  other_user::Child bob;
  QVERIFY(bob.start({kBob, kBob, 0}, [&](const other_user::Child::Link& link) {
    const int fd = other_user::connectTo(path);
    if (fd < 0) return 10;
    bool dropped = false;
    for (int i = 0; i < 300 && !dropped; ++i) dropped = !other_user::writeAll(fd, longName);
    for (int i = 0; i < 1000 && !dropped; ++i) dropped = !other_user::writeAll(fd, small);
    link.report(dropped ? 1 : 0);
    link.waitForRelease();
    return 0;
  }));
  QCOMPARE(bob.report(120000), std::optional<qint64>(1));
  QCOMPARE(bob.finish(), 0);
  const qint64 peakKiB = memoryKiB(_engine.pid(), "VmHWM");
  qInfo("the engine's peak resident memory: %lld KiB", peakKiB);
  QVERIFY2(peakKiB > 0 && peakKiB < 64 * 1024, qPrintable(QString::number(peakKiB) + " KiB"));
  QCOMPARE(run(_alice->invoke("getStatus", std::nullopt)).toString(), QString("connected"));
  verifyWholeTunnel();
}

int main(int argc, char* argv[]) {
  return netns::runInNamespaces<TstEngineAbuse>(argc, argv, rig);
}

#include "tst_engine_abuse.moc"
