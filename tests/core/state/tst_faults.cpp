// Faults of every peer: the engine (in a process of its own, or answering garbage on the wire),
// the backend, the preferences file and protected storage. In each the client stays usable, shows
// the documented text and loses no saved entry.
#include <signal.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "controller_rig.h"
#include "core/services/local_socket_transport.h"
#include "core/storage/preferences_store.h"
#include "engine/engine_host.h"
#include "support/built_path.h"
#include "test_util.h"

using namespace std::chrono_literals;

// Makes the reply type usable as a column of a QTest data table; the macro has to stand outside
// every namespace.
Q_DECLARE_METATYPE(test_support::ScriptedReply)

namespace {

// Start of the text a failed connect leaves in lastError; the detail follows after ": ".
const QString kFailed = QStringLiteral("连接失败");

// The process id keeps test runs side by side apart, and the random number keeps sockets within
// one run apart. The same name goes to the child process or server and to the transport.
QString uniqueSocketName(const char* what) {
  return QStringLiteral("varrowmede-test-%1-%2-%3")
      .arg(QString::fromLatin1(what))
      .arg(QCoreApplication::applicationPid())
      .arg(QRandomGenerator::global()->generate());
}

// varrowmede-engine-host as a child process, ended by its own pid.
class EngineProcess {
 public:
  // Blocks until the child has printed its first output, up to 10 s for the start and 10 s for the
  // output. `started` is true only if that output begins with "listening", so a client made
  // afterwards finds the socket there. The child's stderr is forwarded and cannot mix with the
  // line that is checked.
  EngineProcess(const QString& name, const QStringList& extra) {
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(builtPath(VARROWMEDE_ENGINE_HOST_PATH),
                   QStringList{QStringLiteral("--name"), name} + extra);
    started = _process.waitForStarted(10000) && _process.waitForReadyRead(10000) &&
              _process.readAll().startsWith("listening");
  }
  // A test that returns early at a failed QVERIFY still leaves no child behind. After killHard the
  // state is already NotRunning and nothing happens here.
  ~EngineProcess() {
    if (_process.state() != QProcess::NotRunning) {
      _process.kill();
      _process.waitForFinished(5000);
    }
  }
  // SIGKILL cannot be caught, so the child gets no chance to answer or close in an orderly way.
  // Call it only while the child runs: processId() is 0 otherwise, and kill(0, ...) signals the
  // caller's whole process group. The wait then collects the child, so the destructor finds it
  // ended.
  void killHard() {
    ::kill(static_cast<pid_t>(_process.processId()), SIGKILL);
    _process.waitForFinished(5000);
  }
  // Set once by the constructor; check it before using the engine, since a failed start throws
  // nothing.
  bool started = false;

 private:
  QProcess _process;
};

// Lets a test see a limit expire within seconds. The connect call and the wait for a final status,
// 2 s + 4 s, together stay below the 8 s watchdog. Call it before connect().
void shortenConnectLimits(AppController& c) {
  AppController::Timing& t = c.timing;
  t.connectCallLimit = 2s;
  t.statusQueryLimit = 300ms;
  t.terminalWait = 4s;
  t.statusQueryGap = 20ms;
  t.watchdog = 8s;
  t.disconnectLimit = 300ms;
}

// The backend's only node is WireGuard at a loopback address, so nothing is resolved.
void loopbackNode(FakeBackend& backend) {
  backend.node.insert("url", "127.0.0.1");
  // The array takes a copy of the node, so the address has to be set before this line.
  backend.liInfo.insert("nodes", QJsonArray{backend.node});
}

// A local server that answers every request line with the given bytes (or closes at once).
class RawEngine : public QObject {
 public:
  explicit RawEngine(const QString& name) {
    // Clears a socket file that a crashed process may have left under the name, which would make
    // listen() fail.
    QLocalServer::removeServer(name);
    _server.listen(name);
    QObject::connect(&_server, &QLocalServer::newConnection, this, [this] {
      QLocalSocket* socket = _server.nextPendingConnection();
      // The socket is also the context object, so the handler goes away with it and never runs on
      // a deleted socket.
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        // One readyRead may bring half a line or several lines. Only complete ones are answered; a
        // partial one stays buffered until the next signal.
        while (socket->canReadLine()) {
          const QJsonObject request = QJsonDocument::fromJson(socket->readLine()).object();
          ++requests;
          if (closeAtOnce) {
            socket->disconnectFromServer();
            return;
          }
          // Works on a copy, so the template keeps its $ID for the next request. For request id 7,
          // {"id":$ID} goes out as {"id":7}, while a quoted "$ID" becomes the string "7". An
          // answer without $ID is sent unchanged.
          QByteArray reply = answer;
          reply.replace("$ID", QByteArray::number(request.value("id").toInteger()));
          socket->write(reply);
        }
      });
    });
  }
  // Read afresh for each request, as is closeAtOnce, so a test can change both between two calls
  // on the same server.
  QByteArray answer;
  bool closeAtOnce = false;
  int requests = 0;

 private:
  QLocalServer _server;
};

// The saved entries without their last-connected times, which a sign-in may refresh.
QStringList savedEntries(const MemoryPreferencesStore& prefs) {
  QStringList out;
  // The list is stored as JSON text inside one preference value. A missing or unreadable value
  // gives an empty array and so an empty result.
  const QJsonArray list =
      QJsonDocument::fromJson(prefs.values.value("saved_services").toString().toUtf8()).array();
  for (const QJsonValue& entry : list) {
    QJsonObject object = entry.toObject();
    object.remove("lastConnected");
    // QJsonObject keeps its keys sorted, so equal entries give equal text and the lists can be
    // compared as strings.
    out.append(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
  }
  return out;
}

// Returns the code of the ChannelError the call ends with, or an empty string if it succeeds, so
// an unexpected success fails the caller's comparison. Other exceptions pass through.
QString channelErrorCode(const std::function<QCoro::Task<QVariant>()>& call) {
  try {
    run(call());
  } catch (const ChannelError& error) {
    return error.code();
  }
  return QString();
}

}  // namespace

class TstFaults : public QObject {
  Q_OBJECT

 private slots:
  void engineHostCarriesCallsAndErrors() {
    SimulatedEngine engine;
    EngineHost host(&engine);
    const QString name = uniqueSocketName("host");
    QVERIFY(host.listen(name));
    LocalSocketTransport transport(name);

    // The connect map keeps its order and its value types across the socket.
    ChannelMap map;
    // Every key first gets a text, so none is absent from the comparison; the inserts below add a
    // number, a bool and lists, one of them empty.
    for (const QString& key : SimulatedEngine::connectKeys()) map.insert(key, "text");
    map.insert("port", 443);
    map.insert("protocol", "wireguard");
    map.insert("dnsServers", QStringList{"10.0.0.53"});
    map.insert("doh", QStringList{"https://dns.example/dns-query"});
    map.insert("dnsFallback", QStringList{});
    map.insert("routes", QStringList{"10.0.0.0/8", "192.168.0.0/16"});
    map.insert("splitRouting", true);
    engine.knobs.connectDelayMs = 0;
    run(transport.invoke("connect", map));
    // Compares what the engine received, so this checks the request's way across the socket, not
    // the reply's.
    QCOMPARE(engine.lastConnectMap(), map);

    // Code, message and details are all set and are compared one by one below, so losing any of
    // them on the way back shows.
    engine.knobs.methodErrors.insert("isElevated", ChannelError("DENIED", "no access", "uac"));
    try {
      run(transport.invoke("isElevated", std::nullopt));
      QFAIL("no error");
    } catch (const ChannelError& error) {
      QCOMPARE(error.code(), QString("DENIED"));
      QCOMPARE(error.message().value_or(QString()), QString("no access"));
      QCOMPARE(error.details().toString(), QString("uac"));
    }
  }

  // The codes separate three cases: a line that cannot be taken as an answer to the call, a
  // connection that ends without one, and a proper refusal that lacks a usable code.
  void garbageOnTheWire_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("closeAtOnce");
    QTest::addColumn<QString>("code");
    QTest::newRow("not JSON") << QByteArray("\x01\xff{{{\n", 6) << false << "ENGINE_PROTOCOL";
    QTest::newRow("no id") << QByteArray("{\"ok\":true,\"result\":1}\n") << false
                           << "ENGINE_PROTOCOL";
    // The quotes turn the id into a string, for example "1" instead of 1, which must not count as
    // a match.
    QTest::newRow("id of the wrong type")
        << QByteArray("{\"id\":\"$ID\",\"ok\":true}\n") << false << "ENGINE_PROTOCOL";
    QTest::newRow("a JSON list") << QByteArray("[1,2,3]\n") << false << "ENGINE_PROTOCOL";
    // Ten bytes over the limit and no newline at all: the client has to give up by length, as the
    // end of the line never comes.
    QTest::newRow("endless line") << QByteArray(LocalSocketTransport::kMaxLineBytes + 10, 'x')
                                  << false << "ENGINE_PROTOCOL";
    QTest::newRow("closes without answering") << QByteArray() << true << "ENGINE_GONE";
    // The id matches and ok is false, but the error is a bare number with no code to pass on, so a
    // general code stands in.
    QTest::newRow("error without code")
        << QByteArray("{\"id\":$ID,\"ok\":false,\"error\":7}\n") << false << "ENGINE_ERROR";
  }

  void garbageOnTheWire() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, closeAtOnce);
    QFETCH(QString, code);
    const QString name = uniqueSocketName("raw");
    RawEngine engine(name);
    engine.answer = answer;
    engine.closeAtOnce = closeAtOnce;
    LocalSocketTransport transport(name);
    QCOMPARE(channelErrorCode([&] { return transport.invoke("getStatus", std::nullopt); }), code);

    // The next call connects again and works once the engine answers properly.
    engine.closeAtOnce = false;
    // Transport and server are the same objects as before; only the answer differs, so a transport
    // left unusable by the first fault would fail here.
    engine.answer = "{\"id\":$ID,\"ok\":true,\"result\":\"connected\"}\n";
    QCOMPARE(run(transport.invoke("getStatus", std::nullopt)).toString(), QString("connected"));
  }

  void missingEngineFailsQuickly() {
    LocalSocketTransport transport(uniqueSocketName("absent"));
    // Nothing listens on this name, so connecting itself fails, with the same code as an engine
    // that leaves in the middle of a call.
    QCOMPARE(channelErrorCode([&] { return transport.invoke("getStatus", std::nullopt); }),
             QString("ENGINE_GONE"));
  }

  void engineProcessVanishesMidConnect() {
    FakeBackend backend;
    loopbackNode(backend);
    const QString name = uniqueSocketName("proc");
    auto engine =
        std::make_unique<EngineProcess>(name, QStringList{"--connect-outcome", "stays-connecting"});
    QVERIFY(engine->started);
    ControllerRig rig(backend, std::make_unique<LocalSocketTransport>(name));
    AppController& c = rig.c();
    shortenConnectLimits(c);
    run(c.login(backend.url(), "alice", "alice-pw"));
    QVERIFY(c.loggedIn());
    // Taken after the sign-in, which writes the list itself, so a later difference could come only
    // from the failed connect.
    const QVariant savedBefore = rig.prefs.values.value("saved_services");

    // Started but not awaited: the task is kept so that the engine can be killed while it runs,
    // and is driven to its end afterwards.
    auto attempt = c.connect();
    QTRY_COMPARE(c.status(), VpnStatus::connecting);
    engine->killHard();
    run(std::move(attempt));
    // The call in flight or the next one finds the engine gone.
    QVERIFY2(c.lastError().value_or(QString()).startsWith(
                 kFailed + ": VPN 引擎服务未运行 (ENGINE_GONE: the VPN engine "),
             qPrintable(c.lastError().value_or(QString())));
    QVERIFY(!c.busy());
    QTRY_COMPARE(c.status(), VpnStatus::error);
    QCOMPARE(rig.prefs.values.value("saved_services"), savedBefore);

    // A new engine process: the same client connects without a restart.
    engine = std::make_unique<EngineProcess>(name, QStringList{"--connect-delay-ms", "50"});
    QVERIFY(engine->started);
    // The new process listens under the old name, so the transport inside the rig reaches it
    // without being replaced.
    run(c.connect());
    QTRY_COMPARE(c.status(), VpnStatus::connected);
    QVERIFY(!c.lastError());
  }

  void engineProcessThatHangs() {
    FakeBackend backend;
    loopbackNode(backend);
    const QString name = uniqueSocketName("hang");
    EngineProcess engine(name, QStringList{"--hang", "connect"});
    QVERIFY(engine.started);
    ControllerRig rig(backend, std::make_unique<LocalSocketTransport>(name));
    AppController& c = rig.c();
    shortenConnectLimits(c);
    run(c.login(backend.url(), "alice", "alice-pw"));
    // The engine leaves the connect call unanswered, so it is the client's own limits that must
    // end this wait.
    run(c.connect());
    QVERIFY(c.lastError().value_or(QString()).startsWith(kFailed));
    QVERIFY(!c.busy());
  }

  void backendFaultsDuringSignIn_data() {
    using test_support::ScriptedReply;
    QTest::addColumn<ScriptedReply>("reply");
    // The whole lastError text after the attempt; an empty string means that no error is expected.
    QTest::addColumn<QString>("expected");
    ScriptedReply never;
    never.neverAnswer = true;
    ScriptedReply cut;
    cut.closeWithoutAnswer = true;
    QTest::newRow("server error") << ScriptedReply::text(500, "boom") << QString("登录失败: boom");
    QTest::newRow("gateway error page")
        << ScriptedReply::text(502, "<html><body><h1>502 Bad Gateway</h1></body></html>",
                               "text/html")
        // The body text is the message, as the service sent it.
        << QString("登录失败: <html><body><h1>502 Bad Gateway</h1></body></html>");
    QTest::newRow("HTML instead of JSON")
        << ScriptedReply::text(200, "<!doctype html><title>portal</title>", "text/html")
        << QString("登录失败: FormatException: the response is not JSON");
    // FF and FE never occur in UTF-8, and C3 opens a two-byte sequence that the closing quote cuts
    // short, so three bytes become three replacement characters.
    QTest::newRow("invalid UTF-8")
        << ScriptedReply::json(200, "{\"code\":401,\"msg\":\"\xff\xfe\xc3\"}")
        << QString("登录失败: 用户认证 失败: \uFFFD\uFFFD\uFFFD");
    QTest::newRow("data of the wrong type")
        // No token in the reply is a session with an empty token, i.e. signed out, not an error.
        << ScriptedReply::json(200, "{\"code\":200,\"data\":[1,2]}") << QString();
    QTest::newRow("code of the wrong type")
        << ScriptedReply::json(200, "{\"code\":{\"x\":1},\"data\":\"tok\"}")
        << QString("登录失败: FormatException: \"code\" is not a number");
    // 24 << 20 is 24 MiB of opening brackets. The expected text names the size, not the syntax, so
    // the limit has to act before the body is parsed.
    QTest::newRow("huge body")
        << ScriptedReply::json(200, QByteArray(24 << 20, '['))
        << QString("登录失败: FormatException: the response is larger than 1 MiB");
    QTest::newRow("connection cut") << cut << QString("登录失败: 网络不可用，请检查网络连接");
    QTest::newRow("never answers") << never << QString("登录失败: 请求超时，请检查网络");
  }

  void backendFaultsDuringSignIn() {
    QFETCH(test_support::ScriptedReply, reply);
    QFETCH(QString, expected);
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    run(c.login(backend.url(), "alice", "alice-pw"));
    QVERIFY(c.loggedIn());
    const QStringList savedBefore = savedEntries(rig.prefs);
    QCOMPARE(savedBefore.size(), 1);
    const QString tokenBefore = c.session().token();

    // Replaces the backend's own login handler; the first sign-in above had to come before it to
    // leave a session and a saved entry to protect.
    backend.routes.insert("/api/v1/auth/login", [reply](const auto&) { return reply; });
    run(c.login(backend.url(), "alice", "alice-pw"));
    // The attempt fails with the documented text; the earlier session and the saved list stay as
    // they were.
    QCOMPARE(c.lastError().value_or(QString()), expected);
    QVERIFY(!c.busy());
    // The row without an error is left out because its reply does replace the session, with one
    // whose token is empty.
    if (!expected.isEmpty()) QCOMPARE(c.session().token(), tokenBefore);
    QCOMPARE(savedEntries(rig.prefs), savedBefore);

    // Once the backend is sound again the same client signs in.
    backend.routes.remove("/api/v1/auth/login");
    FakeBackend sound;
    // The insert above overwrote the original handler and remove() does not bring it back, so it
    // is taken from a fresh backend.
    backend.routes.insert("/api/v1/auth/login", sound.routes.value("/api/v1/auth/login"));
    run(c.login(backend.url(), "alice", "alice-pw"));
    QVERIFY(c.loggedIn());
    QVERIFY(!c.lastError());
  }

  void corruptPreferencesFile() {
    QTemporaryDir dir;
    QFile file(dir.filePath("preferences.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A section header that is never closed, bytes that are not text, a saved list cut off inside
    // its first entry and a switch that is neither true nor false.
    static const char kGarbage[] =
        "[General\n\x00\xff\xfe garbage = = =\nsaved_services=\"[{\\\"id\\\":\"\n"
        "split_routing_enabled=maybe\n\x01\x02\x03";
    // The text contains a zero byte, so its length must come from sizeof: a strlen would stop in
    // the second line. The 1 taken off is the literal's own terminator.
    file.write(kGarbage, sizeof kGarbage - 1);
    file.close();
    FakeBackend backend;
    ControllerRig rig(backend, false);
    SettingsPreferencesStore prefs(dir.path());
    // Has to exist before the controller, which starts loading without being asked and logs while
    // it does.
    LogCapture log;
    auto c =
        std::make_unique<AppController>(rig.repository.get(), rig.vpn.get(), &prefs, &rig.secure);
    QTRY_VERIFY(c->loaded());
    // Either message is enough, as the two counts are added: the damage may show as an unreadable
    // list or as a failed load.
    QVERIFY(c->services().isEmpty());
    // The unreadable list is kept aside before anything can overwrite it.
    QVERIFY(log.count("loadServices: the unreadable saved list was kept under") +
                log.count("loadServices failed: ") >=
            1);

    run(c->login(backend.url(), "alice", "alice-pw"));
    QVERIFY(c->loggedIn());
    QCOMPARE(c->services().size(), 1);
    // A restart reads the list the sign-in saved.
    c.reset();
    // The first controller is gone by now and this store is a new one, so the entry found below
    // has to come from the file.
    SettingsPreferencesStore reread(dir.path());
    auto again =
        std::make_unique<AppController>(rig.repository.get(), rig.vpn.get(), &reread, &rig.secure);
    QTRY_VERIFY(again->loaded());
    QCOMPARE(again->services().size(), 1);
  }

  void unwritablePreferences() {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("not-a-directory"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Below a plain file nothing can be created, not even by the administrator.
    FakeBackend backend;
    loopbackNode(backend);
    ControllerRig rig(backend, false);
    // The path leads through the plain file made above, so the directory for the preferences
    // cannot be created.
    SettingsPreferencesStore prefs(dir.filePath("not-a-directory/config"));
    LogCapture log;
    AppController c(rig.repository.get(), rig.vpn.get(), &prefs, &rig.secure);
    QTRY_VERIFY(c.loaded());
    shortenConnectLimits(c);
    run(c.login(backend.url(), "alice", "alice-pw"));
    QVERIFY(c.loggedIn());
    QCOMPARE(c.services().size(), 1);  // kept for this run
    // The failed save goes to the log, while the sign-in itself still succeeds.
    QVERIFY(log.count("saveServices failed: ") >= 1);
    // Still usable: connecting works.
    rig.engine.knobs.connectDelayMs = 20;
    run(c.connect());
    QTRY_COMPARE(c.status(), VpnStatus::connected);
  }

  void protectedStorageUnavailable() {
    FakeBackend backend;
    ControllerRig rig(backend);
    // Set before the sign-in, so the password cannot be stored when the service is saved.
    rig.secure.unavailable = true;
    LogCapture log;
    AppController& c = rig.c();
    run(c.login(backend.url(), "alice", "alice-pw"));
    QVERIFY(c.loggedIn());
    QCOMPARE(c.services().size(), 1);
    // Never a clear-text fallback: the password is nowhere in the preferences.
    for (const QVariant& value : rig.prefs.values) QVERIFY(!value.toString().contains("alice-pw"));
    // The failure is likely to be logged, so the log is searched for the password as well.
    QVERIFY(!log.lines.join('\n').contains("alice-pw"));

    // After a restart the service is listed but, without a saved password, not signed in.
    AppController& restarted = rig.makeController();
    // The entry itself is in the preferences, which work, so it is listed; protected storage is
    // still unavailable, so there is no password to sign in with.
    QCOMPARE(restarted.services().size(), 1);
    QVERIFY(!restarted.loggedIn());
  }
};

// Runs with a QCoreApplication only: sockets, processes and timers need an event loop but no
// display.
QTEST_GUILESS_MAIN(TstFaults)
#include "tst_faults.moc"
