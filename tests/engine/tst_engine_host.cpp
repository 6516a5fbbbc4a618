// Who may drive an engine served over a local socket, who owns the tunnel, and which engine the
// front ends pick for each VARROWMEDE_ENGINE value.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include "core/common/errors.h"
#include "core/services/local_socket_transport.h"
#include "engine/engine_choice.h"
#include "engine/engine_host.h"
#include "engine/simulated_engine.h"
#include "support/other_user.h"
#include "test_util.h"

namespace {

constexpr uid_t kNobody = 65534;

// Gives the code of the channel error that the request ends in, or an empty string when it
// succeeds. Exceptions of other types pass through to the test.
QString channelErrorCode(LocalSocketTransport& transport, const QString& method) {
  try {
    run(transport.invoke(method, std::nullopt));
  } catch (const ChannelError& error) {
    return error.code();
  }
  return QString();
}

// Gives every key SimulatedEngine lists an empty text, then sets the port, protocol, lists and
// routing switch to values of their own types.
ChannelMap connectMap() {
  ChannelMap map;
  for (const QString& key : SimulatedEngine::connectKeys()) map.insert(key, QString());
  map.insert("port", 443);
  map.insert("protocol", "wireguard");
  for (const char* key : {"dnsServers", "doh", "dnsFallback", "routes"})
    map.insert(key, QStringList());
  map.insert("splitRouting", true);
  return map;
}

// In a child process running as another user: connects, sends a request and reports whether any
// answer came back (exit 0: the connection was closed without one; 1: answered; 2: no connection).
int answeredAsOtherUser(const QString& path, uid_t uid) {
  // A process of its own is needed because root rights, once given up with setuid, cannot be taken
  // back. The child leaves through _exit, so it does not run the exit handlers it inherited from
  // the test process.
  const pid_t child = fork();
  if (child == 0) {
    // The group goes first: after setuid the child is no longer root and could not change it.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The path has to fit sun_path, 108 bytes on Linux, including the closing zero that the zeroed
    // structure supplies.
    memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
    // The line break ends the request; the write below leaves out the string's terminating zero.
    const char request[] = "{\"id\":1,\"method\":\"getStatus\",\"args\":null}\n";
    if (write(fd, request, sizeof request - 1) < 0) _exit(0);  // already closed
    char answer[256];
    // Blocks until an answer arrives or the host closes the connection. End of stream gives 0 and
    // an error gives -1, and both count as no answer.
    const ssize_t got = read(fd, answer, sizeof answer);
    _exit(got > 0 ? 1 : 0);
  }
  int status = 0;
  // The host answers from the event loop: keep it turning while the child waits.
  for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i) QTest::qWait(10);
  // Still 0 only if the child outlived the roughly five seconds of waiting. If the loop has
  // already collected it, waitpid now returns -1 and status keeps the child's result.
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  // A child ended by a signal gives -1, which matches neither expected value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

class TstEngineHost : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Skipping here skips every test in the class.
    if (geteuid() != 0) QSKIP("needs root to act as another user");
  }

  void groupPolicyAdmitsOnlyRootAndMembers_data() {
    QTest::addColumn<bool>("nobodyInGroup");
    QTest::addColumn<int>("expected");
    QTest::newRow("outside the group: closed before anything is read") << false << 0;
    QTest::newRow("member of the group: answered") << true << 1;
  }

  void groupPolicyAdmitsOnlyRootAndMembers() {
    QFETCH(bool, nobodyInGroup);
    QFETCH(int, expected);
    QTemporaryDir dir;
    // QTemporaryDir makes its folder for the owner alone; another user needs the execute bit to
    // reach the socket inside. Without it the connection would fail before the policy is tried.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ExeGroup |
                                                  QFile::ExeOther));
    SimulatedEngine engine;
    EngineHost::AccessPolicy policy;
    policy.who = EngineHost::AccessPolicy::Who::group;
    // The child's primary group is its uid (setgid above): a member exactly when that matches.
    policy.groupId = nobodyInGroup ? kNobody : 4242;
    EngineHost host(&engine, policy);
    const QString path = dir.filePath("engine.sock");
    QVERIFY2(host.listen(path), qPrintable(host.errorString()));
    QCOMPARE(answeredAsOtherUser(path, kNobody), expected);
    // For an outsider a missing answer is not enough: the request must not have reached the engine
    // either.
    QVERIFY(!engine.methodsCalled().contains("getStatus") || nobodyInGroup);

    // Root is always served.
    LocalSocketTransport root(path);
    QCOMPARE(run(root.invoke("getStatus", std::nullopt)).toString(), QString("disconnected"));
  }

  void oneClientOwnsTheTunnel() {
    QTemporaryDir dir;
    SimulatedEngine engine;
    // Holds the engine at "connecting", so the tunnel stays owned while the second client tries
    // its requests.
    engine.knobs.connectOutcome = SimulatedEngine::ConnectOutcome::staysConnecting;
    EngineHost::AccessPolicy policy;
    policy.singleOwner = true;
    EngineHost host(&engine, policy);
    const QString path = dir.filePath("engine.sock");
    QVERIFY(host.listen(path));

    // Held by pointer so that this client can be dropped in the middle of the test.
    auto first = std::make_unique<LocalSocketTransport>(path);
    LocalSocketTransport second(path);
    run(first->invoke("connect", connectMap()));
    QCOMPARE(engine.state(), QString("connecting"));

    // The other client may look but not touch.
    QCOMPARE(run(second.invoke("getStatus", std::nullopt)).toString(), QString("connecting"));
    QCOMPARE(channelErrorCode(second, "disconnect"), QString("ENGINE_BUSY"));
    QCOMPARE(channelErrorCode(second, "applyDefaultRoute"), QString("ENGINE_BUSY"));
    try {
      run(second.invoke("connect", connectMap()));
      QFAIL("a second owner was let in");
    } catch (const ChannelError& error) {
      QCOMPARE(error.code(), QString("ENGINE_BUSY"));
      QVERIFY(!error.message().value_or(QString()).isEmpty());
    }
    // The refusal comes from the host; the engine never saw the request.
    QCOMPARE(engine.methodsCalled().count("disconnect"), 0);

    // The owner going away leaves the tunnel up, and its control to whoever asks next.
    first.reset();
    // The state is expected not to change, so there is nothing to poll for: the fixed wait gives
    // the host time to notice that the owner has gone.
    QTest::qWait(100);
    QCOMPARE(engine.state(), QString("connecting"));
    run(second.invoke("disconnect", std::nullopt));
    QTRY_COMPARE(engine.state(), QString("disconnected"));

    // Once the tunnel is down, anyone may start the next one.
    LocalSocketTransport third(path);
    run(third.invoke("connect", connectMap()));
    QCOMPARE(engine.state(), QString("connecting"));
  }

  // A full tunnel lost with traffic still blocked is its owner's to end: nobody else may lift the
  // block, by a disconnect or a connect of their own.
  void blockedTunnelStaysItsOwners() {
    QTemporaryDir dir;
    SimulatedEngine engine;
    engine.knobs.connectDelayMs = 0;
    EngineHost::AccessPolicy policy;
    policy.singleOwner = true;
    EngineHost host(&engine, policy);
    const QString path = dir.filePath("engine.sock");
    QVERIFY(host.listen(path));
    LocalSocketTransport owner(path);
    LocalSocketTransport other(path);
    ChannelMap full = connectMap();
    full.insert("splitRouting", false);
    run(owner.invoke("connect", full));
    QTRY_COMPARE(engine.state(), QString("connected"));
    engine.loseTunnel("WG_PEER_LOST: the server stopped answering");
    QCOMPARE(engine.state(), QString("error"));
    QVERIFY(engine.blocking());

    QCOMPARE(channelErrorCode(other, "disconnect"), QString("ENGINE_BUSY"));
    try {
      run(other.invoke("connect", connectMap()));
      QFAIL("another client replaced a blocked tunnel");
    } catch (const ChannelError& error) {
      QCOMPARE(error.code(), QString("ENGINE_BUSY"));
    }
    QVERIFY(engine.blocking());
    run(owner.invoke("disconnect", std::nullopt));
    QTRY_VERIFY(!engine.blocking());
    // A plain failure leaves nothing to own.
    run(owner.invoke("connect", connectMap()));
    QTRY_COMPARE(engine.state(), QString("connected"));
    engine.loseTunnel("WG_PEER_LOST: the server stopped answering");
    QVERIFY(!engine.blocking());
    run(other.invoke("connect", connectMap()));
  }

  // Every client hears of each change at once, with the last error once there is one, and the
  // answers to its calls still come through between the events.
  void everyClientHearsEachChange() {
    QTemporaryDir dir;
    SimulatedEngine engine;
    engine.knobs.connectDelayMs = 50;
    engine.knobs.connectOutcome = SimulatedEngine::ConnectOutcome::endsInError;
    engine.knobs.lastErrorText = QStringLiteral("WG_HANDSHAKE_TIMEOUT: no handshake");
    EngineHost host(&engine);
    const QString path = dir.filePath("engine.sock");
    QVERIFY(host.listen(path));
    QLocalSocket listener;
    listener.connectToServer(path);
    QVERIFY(listener.waitForConnected(2000));
    LocalSocketTransport driver(path);
    QList<QVariantMap> pushed;
    driver.setEventSink([&pushed](const QString& event, const QVariantMap& data) {
      QCOMPARE(event, QString("status"));
      pushed.append(data);
    });
    run(driver.invoke("connect", connectMap()));
    QTRY_COMPARE(engine.state(), QString("error"));
    QByteArray lines;
    QTRY_VERIFY((lines += listener.readAll()).count('\n') >= 2);
    QCOMPARE(lines,
             QByteArray("{\"event\":\"status\",\"lastError\":null,\"status\":\"connecting\"}\n"
                        "{\"event\":\"status\",\"lastError\":\"WG_HANDSHAKE_TIMEOUT: no "
                        "handshake\",\"status\":\"error\"}\n"));
    // The driver got its events too, and its answers still arrive.
    QTRY_COMPARE(pushed.size(), 2);
    QCOMPARE(pushed[0].value("status").toString(), QString("connecting"));
    QVERIFY(pushed[0].value("lastError").isNull());
    QCOMPARE(pushed[1].value("status").toString(), QString("error"));
    QCOMPARE(pushed[1].value("lastError").toString(),
             QString("WG_HANDSHAKE_TIMEOUT: no handshake"));
    QCOMPARE(run(driver.invoke("getStatus", std::nullopt)).toString(), QString("error"));
  }

  void garbageEndsOnlyThatClient_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("not JSON") << QByteArray("\x01\xff{{{\n", 6);
    QTest::newRow("no method") << QByteArray("{\"id\":1}\n");
    QTest::newRow("arguments not pairs")
        << QByteArray("{\"id\":1,\"method\":\"connect\",\"args\":{}}\n");
    QTest::newRow("endless line") << QByteArray(EngineHost::kMaxRequestBytes + 2, 'x');
  }

  void garbageEndsOnlyThatClient() {
    QFETCH(QByteArray, line);
    QTemporaryDir dir;
    SimulatedEngine engine;
    EngineHost host(&engine);
    const QString path = dir.filePath("engine.sock");
    QVERIFY(host.listen(path));
    QLocalSocket raw;
    raw.connectToServer(path);
    QVERIFY(raw.waitForConnected(2000));
    raw.write(line);
    // The host must close the connection itself. After that the engine must have seen no call, and
    // a new client must still be served by the same host.
    QTRY_COMPARE(raw.state(), QLocalSocket::UnconnectedState);
    QVERIFY(engine.calls().isEmpty());
    LocalSocketTransport client(path);
    QCOMPARE(run(client.invoke("getStatus", std::nullopt)).toString(), QString("disconnected"));
  }

  // The largest route table a client takes reaches the engine in one line; a call too large for
  // any engine fails before it is sent, with its own error, and the connection stays usable.
  void largeRequestsReachTheEngineOrFailAsSuch() {
    QTemporaryDir dir;
    SimulatedEngine engine;
    EngineHost host(&engine);
    const QString path = dir.filePath("engine.sock");
    QVERIFY(host.listen(path));
    LocalSocketTransport client(path);
    QStringList routes;
    for (int i = 0; i < 100000; ++i)
      routes << QString("10.%1.%2.0/24").arg(i / 256 % 256).arg(i % 256);
    ChannelMap map = connectMap();
    map.insert("routes", routes);
    run(client.invoke("connect", map));
    QCOMPARE(engine.calls().last().args->value("routes").toStringList().size(), routes.size());

    map.insert("routes", QStringList{QString(EngineHost::kMaxRequestBytes, 'x')});
    try {
      run(client.invoke("connect", map));
      QFAIL("a request larger than the engine takes was sent");
    } catch (const ChannelError& error) {
      QCOMPARE(error.code(), QString("REQUEST_TOO_LARGE"));
    }
    QCOMPARE(engine.calls().size(), 1);
    QVERIFY(!run(client.invoke("getStatus", std::nullopt)).toString().isEmpty());
  }

  // A member opening connections without end is served on eight of them; the owner keeps its
  // tunnel and its way in, and root gets a new connection all the same.
  void connectionFloodLeavesTheOwnerInCharge() {
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(
        dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
    SimulatedEngine engine;
    engine.knobs.connectOutcome = SimulatedEngine::ConnectOutcome::staysConnecting;
    EngineHost::AccessPolicy policy;
    policy.who = EngineHost::AccessPolicy::Who::group;
    policy.groupId = kNobody;
    policy.singleOwner = true;
    EngineHost host(&engine, policy);
    const QString path = dir.filePath("engine.sock");
    QVERIFY(host.listen(path));
    LocalSocketTransport owner(path);
    run(owner.invoke("connect", connectMap()));

    other_user::Child flood;
    QVERIFY(flood.start({kNobody, kNobody, 2048}, [&path](const other_user::Child::Link& link) {
      std::vector<int> connections;
      for (int i = 0; i < 1100; ++i) {
        const int fd = other_user::connectTo(path);
        if (fd >= 0) connections.push_back(fd);
      }
      const QByteArray request("{\"id\":1,\"method\":\"getStatus\",\"args\":null}\n");
      int served = 0;
      for (const int fd : connections) {
        if (other_user::writeAll(fd, request) && other_user::answered(fd, 2000)) ++served;
      }
      link.report(qint64(connections.size()));
      link.report(served);
      link.waitForRelease();
      return 0;
    }));
    QCOMPARE(flood.report(60000), std::optional<qint64>(1100));
    QCOMPARE(flood.report(60000), std::optional<qint64>(policy.maxPerUser));

    // While the member still holds its connections.
    LocalSocketTransport root(path);
    QCOMPARE(run(root.invoke("getStatus", std::nullopt)).toString(), QString("connecting"));
    QCOMPARE(channelErrorCode(root, "disconnect"), QString("ENGINE_BUSY"));
    run(owner.invoke("disconnect", std::nullopt));
    QTRY_COMPARE(engine.state(), QString("disconnected"));
    QCOMPARE(flood.finish(), 0);
  }

  // A client that owns nothing is closed after the idle limit; the owner keeps its connection.
  void idleClientsAreClosedButNotTheOwner() {
    QTemporaryDir dir;
    SimulatedEngine engine;
    engine.knobs.connectOutcome = SimulatedEngine::ConnectOutcome::staysConnecting;
    EngineHost::AccessPolicy policy;
    policy.singleOwner = true;
    policy.idleCloseMs = 200;
    EngineHost host(&engine, policy);
    const QString path = dir.filePath("engine.sock");
    QVERIFY(host.listen(path));
    QLocalSocket owner;
    owner.connectToServer(path);
    QVERIFY(owner.waitForConnected(2000));
    owner.write(LocalSocketTransport::encodeRequest(1, "connect", connectMap()));
    QTRY_COMPARE(engine.state(), QString("connecting"));
    QLocalSocket idle;
    idle.connectToServer(path);
    QVERIFY(idle.waitForConnected(2000));
    QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QLocalSocket::UnconnectedState, 5000);
    QTest::qWait(3 * policy.idleCloseMs);
    QCOMPARE(owner.state(), QLocalSocket::ConnectedState);
  }

  // Out of descriptors, Qt's server gives up and removes its socket; the host listens again as
  // soon as descriptors are free, and clients get in.
  void listensAgainAfterRunningOutOfDescriptors() {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime needs descriptors of its own for its checks (it tells readable
    // memory through a pipe) and reports false faults without them.
    QSKIP("out of descriptors, the sanitizers cannot check this process");
#endif
    QTemporaryDir dir;
    SimulatedEngine engine;
    EngineHost host(&engine);
    const QString path = dir.filePath("engine.sock");
    QVERIFY(host.listen(path));
    rlimit saved{};
    QVERIFY(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    const auto restore = qScopeGuard([&saved] { setrlimit(RLIMIT_NOFILE, &saved); });

    // The host's warning shows that the limit was met, whatever the logging rules say.
    static QLoggingCategory::CategoryFilter rules = nullptr;
    rules = QLoggingCategory::installFilter([](QLoggingCategory* category) {
      if (rules) rules(category);
      if (qstrcmp(category->categoryName(), "varrowmede.EngineHost") == 0)
        category->setEnabled(QtWarningMsg, true);
    });
    const auto ownRules = qScopeGuard([] { QLoggingCategory::installFilter(rules); });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("the socket stopped listening"));
    other_user::Child clients;
    QVERIFY(clients.start({0, 0, saved.rlim_cur}, [&path](const other_user::Child::Link& link) {
      std::vector<int> connections;
      for (int i = 0; i < 6; ++i) connections.push_back(other_user::connectTo(path));
      link.report(0);
      link.waitForRelease();
      return 0;
    }));
    // Lowered once the child and its pipes exist: the host accepts only when the event loop
    // turns, so the connections wait in the backlog until then.
    const rlim_t inUse = rlim_t(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size());
    const rlimit low{inUse + 3, saved.rlim_max};
    QVERIFY(setrlimit(RLIMIT_NOFILE, &low) == 0);
    QCOMPARE(clients.report(10000), std::optional<qint64>(0));
    QTest::qWait(200);  // the host meets the limit

    setrlimit(RLIMIT_NOFILE, &saved);
    QCOMPARE(clients.finish(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), 5000);
    LocalSocketTransport client(path);
    QCOMPARE(run(client.invoke("getStatus", std::nullopt)).toString(), QString("disconnected"));
  }

  // A second host on the same path must refuse to listen. The request at the end shows that the
  // attempt did not remove or take over the live socket.
  void listenKeepsALiveEnginesSocket() {
    QTemporaryDir dir;
    const QString path = dir.filePath("engine.sock");
    SimulatedEngine engine;
    EngineHost live(&engine);
    QVERIFY(live.listen(path));
    EngineHost intruder(&engine);
    QVERIFY(!intruder.listen(path));
    QVERIFY(intruder.errorString().contains(path));
    LocalSocketTransport client(path);
    QCOMPARE(run(client.invoke("getStatus", std::nullopt)).toString(), QString("disconnected"));
  }

  // "auto" is the engine service whether or not it runs: nothing else answers in its place.
  void engineChoice_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("serviceRuns");
    QTest::addColumn<QString>("expected");  // simulated, service, socket or error
    QTest::newRow("auto without the service") << "auto" << false << "service";
    QTest::newRow("auto with the service") << "auto" << true << "service";
    QTest::newRow("system without the service") << "system" << false << "service";
    QTest::newRow("simulated") << "simulated" << true << "simulated";
    QTest::newRow("socket:NAME") << "socket:elsewhere" << false << "socket";
    QTest::newRow("misspelt") << "simulatd" << true << "error";
    QTest::newRow("socket: without a name") << "socket:" << true << "error";
    QTest::newRow("other case") << "Auto" << true << "error";
  }

  void engineChoice() {
    QFETCH(QString, setting);
    QFETCH(bool, serviceRuns);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath("engine.sock");
    SimulatedEngine service;
    EngineHost host(&service);
    if (serviceRuns) QVERIFY(host.listen(path));
    AppConfig config;
    config.engine = setting;
    config.engineServiceSocket = path;
    try {
      EngineConnection chosen = run(chooseEngine(config));
      QCOMPARE(chosen.simulated                 ? QString("simulated")
               : chosen.serviceSocket.isEmpty() ? QString("socket")
                                                : QString("service"),
               expected);
      QCOMPARE(engineServiceSocket(config).value_or(QString()), chosen.serviceSocket);
      QCOMPARE(chosen.inProcessEngine != nullptr, chosen.simulated);
      QVERIFY(chosen.transport);
      if (expected != "service") return;
      QCOMPARE(chosen.serviceSocket, path);
      if (serviceRuns) {
        QCOMPARE(run(chosen.transport->invoke("getStatus", std::nullopt)).toString(),
                 QString("disconnected"));
        QVERIFY(service.methodsCalled().contains("getStatus"));
      } else {
        try {
          run(chosen.transport->invoke("getStatus", std::nullopt));
          QFAIL("an engine answered without the service");
        } catch (const ChannelError& error) {
          QCOMPARE(error.code(), QString("ENGINE_GONE"));
        }
      }
    } catch (const ConfigError& error) {
      QCOMPARE(QString("error"), expected);
      QVERIFY(error.message().contains(setting));
    }
  }
};

QTEST_GUILESS_MAIN(TstEngineHost)
#include "tst_engine_host.moc"
