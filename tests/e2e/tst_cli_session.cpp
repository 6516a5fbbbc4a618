// One whole session of varrowmede-cli against the demo service on loopback: the saved password
// really goes through a Secret Service in a private D-Bus session and is read back by later runs.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "core/i18n/app_strings.h"
#include "demo_process.h"
#include "support/built_path.h"

using e2e::isEvent;
using e2e::kEventLimitMs;

// Drives the built CLI as a child process and judges it by exit code, by JSON events and by what
// the demo service and the engine saw. Qt Test runs these slots in the order declared here, which
// is not the order of the definitions below, and the order matters. The add test leaves one
// signed-in service that the connect, status, report and upload tests use, and the remove test
// takes it away again. All of them share one folder and one demo site, so a test that changes the
// site's environment or a saved setting must put it back, even when it fails.
class TestCliSession : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void usageErrorsExitWithTwo_data();
  void usageErrorsExitWithTwo();
  void wrongPasswordIsRefused();
  void textsFollowTheLanguage_data();
  void textsFollowTheLanguage();
  void ctrlCAtThePasswordPromptRestoresEcho();
  void unknownEngineIsAUsageError();
  void addKeepsPasswordInSecretService();
  void connectOverEachProtocol_data();
  void connectOverEachProtocol();
  void statusFollowsASharedEngine();
  void statusWithoutAnEngineFails();
  void blockedLossHoldsUntilInterrupted();
  void pushedMessageThenForcedDisconnect();
  void reportAndUpload();
  void removeForgetsTheService();
  void privateKeyringKeepsThePasswordAcrossRuns();

 private:
  // Declared before the site so that it is destroyed after it: the folder must outlive the
  // processes that keep files in it.
  QTemporaryDir _dir;
  e2e::DemoSite _site;
};

// Runs before the data functions too, which is why a data row can already use the site's address.
void TestCliSession::initTestCase() {
  QVERIFY(_dir.isValid());
  e2e::requireSecretService();
  // A failed check inside a helper returns only from that helper, so the result has to be asked
  // for here before going on.
  if (QTest::currentTestFailed()) return;
  _site.start(_dir.path(), {QStringLiteral("--notify-every"), QStringLiteral("0"),
                            QStringLiteral("--route-delay-ms"), QStringLiteral("10"),
                            QStringLiteral("--verbose")});
}

// Qt Test calls this even when initTestCase failed, so it can run for a site that was not started.
void TestCliSession::cleanupTestCase() {
  _site.stop();
}

void TestCliSession::usageErrorsExitWithTwo_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("unknown command") << QStringList{QStringLiteral("frobnicate")};
  QTest::newRow("add without user") << QStringList{QStringLiteral("add"), _site.serviceAddress};
  QTest::newRow("bad protocol") << QStringList{
      QStringLiteral("connect"), QStringLiteral("--protocol"), QStringLiteral("ipsec")};
  QTest::newRow("split maybe") << QStringList{QStringLiteral("split"), QStringLiteral("maybe")};
}

// Starts the CLI directly, in the test's own inherited environment and not the site's. The mention
// of --help on standard error tells a real usage error from some other exit with status 2.
void TestCliSession::usageErrorsExitWithTwo() {
  QFETCH(QStringList, arguments);
  QProcess cli;
  cli.start(builtPath(VARROWMEDE_CLI_PATH), arguments);
  QVERIFY(cli.waitForFinished(kEventLimitMs));
  QCOMPARE(cli.exitCode(), 2);
  QVERIFY(cli.readAllStandardError().contains("--help"));
}

// A refused sign-in is status 1, unlike the 2 of a usage error. The language is fixed because the
// check compares the start of the English text. The add test, which runs later, expects exactly
// one service, so a refused one must not stay in the list.
void TestCliSession::wrongPasswordIsRefused() {
  auto cli =
      _site.runCli({QStringLiteral("--lang"), QStringLiteral("en"), QStringLiteral("add"),
                    _site.serviceAddress, QStringLiteral("--username"), QStringLiteral("demo")},
                   "not-the-password\n");
  QVERIFY(cli->started());
  QCOMPARE(cli->runToEnd(), 1);
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "error") &&
           e.value(QStringLiteral("message")).toString().startsWith(QLatin1String("Login failed"));
  }),
           qPrintable(cli->transcript()));
  QVERIFY(!cli->transcript().contains(QLatin1String("not-the-password")));
}

void TestCliSession::textsFollowTheLanguage_data() {
  QTest::addColumn<QString>("language");
  QTest::addColumn<AppLocale>("locale");
  QTest::newRow("zh") << QStringLiteral("zh") << AppLocale::zh;
  QTest::newRow("en") << QStringLiteral("en") << AppLocale::en;
}

// The CLI's own texts come in the language asked for.
void TestCliSession::textsFollowTheLanguage() {
  // The expected text is built here from the same string table, with the id put in, and must match
  // as a whole. An id nobody knows is a failure of the run (1), not a usage error (2).
  QFETCH(QString, language);
  QFETCH(AppLocale, locale);
  const AppStrings& strings = AppStrings::forLocale(locale);
  auto unknown = _site.runCli(
      {QStringLiteral("--lang"), language, QStringLiteral("remove"), QStringLiteral("no-such")});
  QCOMPARE(unknown->runToEnd(), 1);
  const QString expected = strings.cliUnknownId().arg(QStringLiteral("no-such"));
  QVERIFY2(unknown->hasEvent([&expected](const QJsonObject& e) {
    return isEvent(e, "error") && e.value(QStringLiteral("message")).toString() == expected;
  }),
           qPrintable(unknown->transcript()));
}

namespace {

// A child process of the test on a pseudo-terminal; killed and reaped by its pid when the test
// ends early.
struct PtyChild {
  // Below zero means not open, and the destructor then leaves it alone.
  int master = -1;
  int slave = -1;  // kept open here: the terminal's settings stay readable after the child ends
  // Above zero only while there is a child still to be reaped.
  pid_t pid = -1;
  int status = 0;
  QByteArray output;

  ~PtyChild() {
    // The guard matters beyond tidiness: kill with -1 would signal every process this user may
    // signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    for (const int fd : {master, slave}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Also false when the settings cannot be read, so false alone does not prove that a program
  // turned the echo off.
  bool echoOn() const {
    termios settings{};
    return ::tcgetattr(slave, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

  // Takes whatever is waiting and returns. It relies on the master being non-blocking: read then
  // fails once nothing is left, where a blocking one would hang the test. Calling it in each poll
  // also keeps the child from stalling on a full terminal buffer.
  void drain() {
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(master, buffer, sizeof buffer)) > 0) output.append(buffer, count);
  }

  // True once the child ended (then `status` holds how).
  bool reaped() {
    // Makes repeated calls harmless: once the child is reaped the answer stays true and the status
    // is kept.
    if (pid <= 0) return true;
    // With WNOHANG, waitpid gives 0 while the child still runs, which is not its pid.
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    // The system may give a reaped pid to another process, so it is forgotten here and the
    // destructor cannot kill a stranger.
    pid = -1;
    return true;
  }
};

}  // namespace

// Runs the CLI on a pseudo-terminal of its own, waits for the password prompt, types Ctrl+C and
// looks at the terminal afterwards. A pipe would not do, as it has neither an echo setting nor a
// key that interrupts.
void TestCliSession::ctrlCAtThePasswordPromptRestoresEcho() {
  PtyChild child;
  QCOMPARE(::openpty(&child.master, &child.slave, nullptr, nullptr, nullptr), 0);
  QVERIFY(::fcntl(child.master, F_SETFL, O_NONBLOCK) == 0);
  // The starting point: without the echo on now, neither the wait for the prompt nor the last
  // check would mean anything.
  QVERIFY(child.echoOn());

  // Everything the child needs is made before fork: after it only exec.
  QList<QByteArray> arguments{builtPath(VARROWMEDE_CLI_PATH).toUtf8(), "--lang",     "en",  "add",
                              _site.serviceAddress.toUtf8(),           "--username", "demo"};
  QList<QByteArray> environment;
  for (const QString& entry : _site.environment.toStringList()) environment.append(entry.toUtf8());
  std::vector<char*> argv;
  // The pointers lead into the byte arrays of the list, so the lists must stay alive and unchanged
  // until execve. The same holds for the environment below.
  for (QByteArray& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (QByteArray& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Between fork and execve the child may only make plain system-level calls: a lock held by
  // another thread at the fork would stay locked in it. It leaves with _exit, so no destructor of
  // the test runs twice.
  child.pid = ::fork();
  QVERIFY(child.pid >= 0);
  if (child.pid == 0) {
    ::close(child.master);
    // Starts a new session with the slave as its controlling terminal and as standard input,
    // output and error. Without a controlling terminal the Ctrl+C character would raise no signal.
    // The statuses 90 and 91 tell a failure here from a failed execve.
    if (::login_tty(child.slave) != 0) ::_exit(90);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(91);
  }

  // The prompt is up once the echo is off.
  QTRY_VERIFY2_WITH_TIMEOUT((child.drain(), !child.echoOn() || child.reaped()),
                            child.output.constData(), kEventLimitMs);
  // The wait above also ends when the child dies early. reaped() has then set the pid to -1, so
  // this check tells a prompt from an early exit.
  QVERIFY2(child.pid > 0, child.output.constData());
  // Leaves out the first letter so that either case matches.
  QVERIFY(child.output.contains("assword"));
  // Byte 3 is what Ctrl+C sends. The terminal itself turns it into SIGINT for the foreground
  // process group, so the test sends no signal of its own.
  QCOMPARE(::write(child.master, "\x03", 1), ssize_t(1));
  QTRY_VERIFY_WITH_TIMEOUT((child.drain(), child.reaped()), kEventLimitMs);
  // Ended by the interrupt as usual (the shell's status 130), with the echo back.
  QVERIFY2(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGINT,
           qPrintable(QString::number(child.status)));
  // Still readable because the test holds its own descriptor of the slave.
  QVERIFY(child.echoOn());
}

void TestCliSession::unknownEngineIsAUsageError() {
  const QProcessEnvironment saved = _site.environment;
  _site.environment.insert(QStringLiteral("VARROWMEDE_ENGINE"), QStringLiteral("simulatd"));
  auto cli = _site.runCli({QStringLiteral("services")});
  // Put back before the first check: a failed QCOMPARE returns at once and would leave the bad
  // engine name to the later tests.
  _site.environment = saved;
  QCOMPARE(cli->runToEnd(), 2);
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "engine") && e.value(QStringLiteral("message"))
                                       .toString()
                                       .contains(QLatin1String("VARROWMEDE_ENGINE=\"simulatd\""));
  }),
           qPrintable(cli->transcript()));
}

// Signs in with the password on standard input and leaves the service and its password for the
// tests that follow. The password may not show up in anything the run printed.
void TestCliSession::addKeepsPasswordInSecretService() {
  auto cli = _site.runCli({QStringLiteral("add"), _site.serviceAddress,
                           QStringLiteral("--username"), QStringLiteral("demo")},
                          "demo-pass\n");
  QCOMPARE(cli->runToEnd(), 0);
  // Read back from the keyring by the same run; later runs read it from the keyring file.
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "added") && e.value(QStringLiteral("passwordSaved")).toBool();
  }),
           qPrintable(cli->transcript()));
  QVERIFY(!cli->transcript().contains(QLatin1String("demo-pass")));
  QVERIFY(QFile::exists(_dir.path() + QStringLiteral("/data/keyrings/login.keyring")));

  auto list = _site.runCli({QStringLiteral("services")});
  QCOMPARE(list->runToEnd(), 0);
  QVERIFY2(list->hasEvent([this](const QJsonObject& e) {
    const QJsonArray services = e.value(QStringLiteral("services")).toArray();
    // Exactly one: the earlier refused sign-in must have left no entry behind.
    return services.size() == 1 &&
           services[0].toObject().value(QStringLiteral("liUrl")).toString() ==
               _site.serviceAddress &&
           e.value(QStringLiteral("signedIn")).toBool();
  }),
           qPrintable(list->transcript()));
}

// The run command's fallback for a session without a Secret Service: each run starts its own bus
// and keyring daemon over the same keyring folder, so a password saved by one run signs in the
// next, and nothing of either run stays behind.
void TestCliSession::privateKeyringKeepsThePasswordAcrossRuns() {
  const QString folder = _dir.path() + QStringLiteral("/private-keyring");
  QProcessEnvironment env = _site.environment;
  // A client folder of its own, so this test neither sees nor changes the services of the shared
  // one.
  env.insert(QStringLiteral("VARROWMEDE_CONFIG_DIR"),
             _dir.path() + QStringLiteral("/private-client"));
  // Runs the script around the CLI and gives back the exit code and standard output. Each call is
  // a whole new process tree, with nothing carried over except the files in the two folders.
  const auto run = [&](const QStringList& arguments, const QByteArray& input) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("bash"),
                  QStringList{builtPath(VARROWMEDE_PRIVATE_KEYRING_SCRIPT), folder,
                              builtPath(VARROWMEDE_CLI_PATH), QStringLiteral("--json")} +
                      arguments);
    process.write(input);
    // End of input, so a run that reads further gets an end and does not wait.
    process.closeWriteChannel();
    if (!process.waitForFinished(kEventLimitMs)) process.kill();
    // Needed after a kill, to collect the process; when it has already ended this returns at once.
    process.waitForFinished();
    return std::pair{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
  };
  const auto [added, addOutput] = run({QStringLiteral("add"), _site.serviceAddress,
                                       QStringLiteral("--username"), QStringLiteral("demo")},
                                      "demo-pass\n");
  QVERIFY2(added == 0 && addOutput.contains(QLatin1String("\"passwordSaved\":true")),
           qPrintable(addOutput));
  QVERIFY(addOutput.contains(QLatin1String("private keyring")));
  QVERIFY(QFile::exists(folder + QStringLiteral("/keyrings/login.keyring")));
  // In Qt's permission bits the last two hex digits are group and others. Mode 0700 leaves 0 under
  // this mask, while 0750 would leave 0x0050 and fail.
  QCOMPARE(QFile::permissions(folder) & 0x0077, QFileDevice::Permissions());
  QCOMPARE(QFile::permissions(folder + QStringLiteral("/unlock")) & 0x0077,
           QFileDevice::Permissions());

  // Takes the first "id" in the raw output, so it depends on the JSON being printed without spaces
  // around the colon.
  const QString id =
      QRegularExpression(QStringLiteral("\"id\":\"([^\"]+)\"")).match(addOutput).captured(1);
  QVERIFY2(!id.isEmpty(), qPrintable(addOutput));
  // A new bus and keyring daemon: only the keyring file can give the password back.
  const auto [switched, switchOutput] = run({QStringLiteral("switch"), id}, {});
  // This run got empty standard input, so the password cannot have come from there.
  QVERIFY2(switched == 0, qPrintable(switchOutput));
  QVERIFY(!switchOutput.contains(QLatin1String("demo-pass")));
}

// The second column is text expected in the demo service's own output, so each protocol is
// confirmed by the far side as well as by the CLI.
void TestCliSession::connectOverEachProtocol_data() {
  QTest::addColumn<QString>("protocol");
  QTest::addColumn<QString>("peerLine");
  QTest::newRow("ssl") << QStringLiteral("ssl")
                       << QStringLiteral("gateway sign-in accepted for demo");
  QTest::newRow("wireguard") << QStringLiteral("wireguard") << QStringLiteral("demo-service: doh ");
}

// Follows a whole connection: connected with the protocol asked for, routes at 100 percent, a
// heartbeat, then Ctrl+C. An interrupt of a healthy connection is a normal end with status 0.
void TestCliSession::connectOverEachProtocol() {
  QFETCH(QString, protocol);
  QFETCH(QString, peerLine);
  _site.forgetOutput();
  // No password on standard input: the sign-in must use the one in the keyring.
  auto cli = _site.runCli({QStringLiteral("connect"), QStringLiteral("--protocol"), protocol,
                           QStringLiteral("--bypass"), QStringLiteral("10.9.8.*")});
  QTRY_VERIFY2_WITH_TIMEOUT(cli->hasEvent([&protocol](const QJsonObject& e) {
    return isEvent(e, "connected") && e.value(QStringLiteral("protocol")).toString() == protocol;
  }),
                            qPrintable(cli->transcript()), kEventLimitMs);
  QVERIFY(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "route-progress") && e.value(QStringLiteral("percent")).toInt() == 100;
  }));
  // Nobody may take the simulated engine for a tunnel.
  QVERIFY(cli->hasEvent([](const QJsonObject& e) {
    // The default of true makes a missing or non-boolean field fail: the event has to say false
    // outright.
    return isEvent(e, "engine") && e.value(QStringLiteral("engine")).toString() == "simulated" &&
           !e.value(QStringLiteral("tunnel")).toBool(true);
  }));
  // No language was asked for, so either wording will do.
  QVERIFY(cli->printed().contains("no traffic goes through a tunnel") ||
          cli->printed().contains("没有流量经过隧道"));
  QVERIFY2(_site.printed(peerLine), _site.output.constData());
  QTRY_VERIFY_WITH_TIMEOUT(
      cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "heartbeat"); }), kEventLimitMs);

  const qint64 pid = cli->cliPid();
  // kill with 0 would signal the test's own process group, so the pid is checked first.
  QVERIFY(pid > 0);
  QCOMPARE(::kill(static_cast<pid_t>(pid), SIGINT), 0);
  QCOMPARE(cli->runToEnd(), 0);
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "status") &&
           e.value(QStringLiteral("status")).toString() == QLatin1String("disconnected");
  }),
           qPrintable(cli->transcript()));
}

namespace {

// varrowmede-engine-host as a child process: one simulated engine for several CLI runs. With a
// trace file it notes each call it is asked; orders go to its standard input.
class SharedEngine {
 public:
  explicit SharedEngine(const QString& path, const QString& trace = {}) {
    // Errors go straight to the test's output, while standard output stays readable here for the
    // ready line and the answers to orders.
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("--name"), path, QStringLiteral("--connect-delay-ms"),
                          QStringLiteral("50")};
    if (!trace.isEmpty()) arguments += {QStringLiteral("--trace"), trace};
    _process.start(builtPath(VARROWMEDE_ENGINE_HOST_PATH), arguments);
    // Waits for the host's "listening" line, so a CLI run started afterwards finds the socket
    // ready.
    started = _process.waitForStarted(e2e::kStartLimitMs) &&
              _process.waitForReadyRead(e2e::kStartLimitMs) &&
              _process.readAll().startsWith("listening");
  }
  ~SharedEngine() {
    _process.kill();
    _process.waitForFinished(5000);
  }
  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;
  // A constructor cannot return a failure, so each test checks this before using the engine.
  bool started = false;

  // One order line, e.g. "lose CAUSE"; true once the engine has acted on it.
  bool order(const QByteArray& line) {
    // Each order is answered by one line, and reading it keeps orders and answers in step. An
    // answer beginning with "unknown" means the order was not understood; that and a timeout both
    // give false.
    _process.write(line + '\n');
    return _process.waitForBytesWritten(e2e::kStartLimitMs) &&
           QTest::qWaitFor([this] { return _process.canReadLine(); }, kEventLimitMs) &&
           !_process.readLine().startsWith("unknown");
  }

 private:
  QProcess _process;
};

// A run outside any D-Bus session, in readable form: the status command needs no keyring.
struct PlainRun {
  // Stays -1 when the run timed out or crashed, a value no normal exit on Unix can have.
  int exitCode = -1;
  QStringList lines;  // standard output
  QString errors;     // standard error
};

PlainRun runPlain(const QProcessEnvironment& environment, const QStringList& arguments) {
  QProcess cli;
  cli.setProcessEnvironment(environment);
  cli.start(builtPath(VARROWMEDE_CLI_PATH), arguments);
  PlainRun result;
  if (!cli.waitForFinished(kEventLimitMs)) {
    cli.kill();
    cli.waitForFinished();
    return result;
  }
  // After a crash exitCode() means nothing, so it is not passed on.
  result.exitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
  // Skipping empty parts drops the piece after the last newline: "State: Disconnected\n" becomes
  // exactly one line.
  result.lines = QString::fromUtf8(cli.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
  result.errors = QString::fromUtf8(cli.readAllStandardError());
  return result;
}

// The one object a `status --json` run printed.
QJsonObject statusObject(e2e::CliProcess& run) {
  // Picks the first event with a "state" key. With none the object is empty, so a comparison with
  // an expected state fails.
  for (const QJsonObject& event : run.events()) {
    if (event.contains(QStringLiteral("state"))) return event;
  }
  return {};
}

}  // namespace

// Another program's tunnel (here a connect run) is seen by status runs of their own, which ask
// only the engine: moving byte counters while it is up, the state alone once it is down.
void TestCliSession::statusFollowsASharedEngine() {
  const QString socket = _dir.filePath(QStringLiteral("engine.sock"));
  SharedEngine engine(socket);
  QVERIFY(engine.started);
  const QProcessEnvironment saved = _site.environment;
  _site.environment.insert(QStringLiteral("VARROWMEDE_ENGINE"), QStringLiteral("socket:") + socket);
  const QProcessEnvironment environment = _site.environment;
  // A guard and not a plain assignment, because any failed check below returns early.
  const auto restore = qScopeGuard([&] { _site.environment = saved; });

  const PlainRun before = runPlain(environment, {"--lang", "en", "status"});
  // Being disconnected is an answer, not a failure, hence 0.
  QCOMPARE(before.exitCode, 0);
  QCOMPARE(before.lines, QStringList{"State: Disconnected"});

  auto connect = _site.runCli(
      {QStringLiteral("connect"), QStringLiteral("--protocol"), QStringLiteral("wireguard")});
  QTRY_VERIFY2_WITH_TIMEOUT(
      connect->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(connect->transcript()), kEventLimitMs);

  auto first = _site.runCli({QStringLiteral("status")});
  QCOMPARE(first->runToEnd(), 0);
  const QJsonObject one = statusObject(*first);
  // The counters of this run are the baseline: the second run has to report larger ones in both
  // directions.
  QVERIFY2(one.value("state") == "connected", qPrintable(first->transcript()));
  QCOMPARE(one.value("transport").toString(), QString("simulated"));
  QVERIFY(one.value("interface").isString() && one.value("endpoint").isString());
  QVERIFY(one.value("latestHandshake").isDouble() && one.value("connectedSince").isDouble());
  auto second = _site.runCli({QStringLiteral("status")});
  QCOMPARE(second->runToEnd(), 0);
  const QJsonObject two = statusObject(*second);
  QVERIFY2(two.value("rxBytes").toInteger() > one.value("rxBytes").toInteger() &&
               two.value("txBytes").toInteger() > one.value("txBytes").toInteger(),
           qPrintable(first->transcript() + second->transcript()));

  // Readable: one item a line, sizes with their unit and exact count, times with their age.
  const PlainRun shown = runPlain(environment, {"--lang", "en", "status"});
  QCOMPARE(shown.exitCode, 0);
  QCOMPARE(shown.lines.value(0), QString("State: Connected"));
  const QString text = shown.lines.join(u'\n');
  // A size is either a plain count, such as "512 bytes", or rounded with the exact count behind
  // it, such as "1.5 KiB (1536 bytes)".
  for (const char* pattern :
       {R"(^Received: (\d+ bytes|\d+\.\d [KMG]iB \(\d+ bytes\))$)",
        R"(^Sent: (\d+ bytes|\d+\.\d [KMG]iB \(\d+ bytes\))$)", R"(^Transport: simulated$)",
        R"(^Connected since: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+ s ago\)$)",
        R"(^Latest handshake: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(.+ ago\)$)"}) {
    // The multiline option lets ^ and $ match at each line, so an item must fill its whole line
    // but may stand anywhere in the output.
    QVERIFY2(QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::MultilineOption)
                 .match(text)
                 .hasMatch(),
             qPrintable(pattern + QStringLiteral("\n") + text));
  }

  const qint64 pid = connect->cliPid();
  QVERIFY(pid > 0);
  QCOMPARE(::kill(static_cast<pid_t>(pid), SIGINT), 0);
  QCOMPARE(connect->runToEnd(), 0);
  auto after = _site.runCli({QStringLiteral("status")});
  QCOMPARE(after->runToEnd(), 0);
  const QJsonObject down = statusObject(*after);
  QCOMPARE(down.value("state").toString(), QString("disconnected"));
  // isNull() is false for a missing key, so these fields must be present and hold null once the
  // tunnel is down.
  QVERIFY(down.value("rxBytes").isNull() && down.value("interface").isNull());
  QCOMPARE(runPlain(environment, {"--lang", "en", "status"}).lines,
           QStringList{"State: Disconnected"});
}

// No engine to ask: status 1 and the engine's own words after a sentence, in the language asked.
void TestCliSession::statusWithoutAnEngineFails() {
  // Works on a copy, so the shared environment needs no restoring.
  QProcessEnvironment environment = _site.environment;
  environment.insert(QStringLiteral("VARROWMEDE_ENGINE"),
                     QStringLiteral("socket:") + _dir.filePath(QStringLiteral("absent.sock")));
  const PlainRun run = runPlain(environment, {"--lang", "en", "status"});
  QCOMPARE(run.exitCode, 1);
  // The failure goes to standard error alone; a script reading standard output gets nothing.
  QVERIFY(run.lines.isEmpty());
  QVERIFY2(run.errors.contains(QStringLiteral("Error: the VPN engine service is not running "
                                              "(ENGINE_GONE: ")),
           qPrintable(run.errors));
}

namespace {

// The methods a traced engine was asked, in order.
QStringList tracedMethods(const QString& trace) {
  // Reads the whole trace anew on each call, so counts taken at different moments can be compared.
  // A file that cannot be opened gives an empty list, and a line that is not a JSON object gives
  // an empty name.
  QFile file(trace);
  QStringList methods;
  if (!file.open(QIODevice::ReadOnly)) return methods;
  while (!file.atEnd()) {
    const QJsonObject call = QJsonDocument::fromJson(file.readLine()).object();
    methods.append(call.value(QStringLiteral("method")).toString());
  }
  return methods;
}

}  // namespace

// A full tunnel lost while the engine blocks everything outside it: the connect run says so in
// the client's words and keeps running, so the block holds; Ctrl+C then disconnects, which lifts
// it, and the run ends as a loss.
void TestCliSession::blockedLossHoldsUntilInterrupted() {
  const QString socket = _dir.filePath(QStringLiteral("blocking-engine.sock"));
  const QString trace = _dir.filePath(QStringLiteral("blocking-engine.trace"));
  SharedEngine engine(socket, trace);
  QVERIFY(engine.started);
  // The setting outlasts this run, so the connect below finds it, and the guard has to turn it on
  // again for later tests.
  auto splitOff = _site.runCli({QStringLiteral("split"), QStringLiteral("off")});
  QCOMPARE(splitOff->runToEnd(), 0);
  const QProcessEnvironment saved = _site.environment;
  const auto restore = qScopeGuard([&] {
    // First the environment, then the run: the setting is restored through the usual engine and
    // not through the one of this test.
    _site.environment = saved;
    _site.runCli({QStringLiteral("split"), QStringLiteral("on")})->runToEnd();
  });
  _site.environment.insert(QStringLiteral("VARROWMEDE_ENGINE"), QStringLiteral("socket:") + socket);

  auto connect = _site.runCli(
      {QStringLiteral("connect"), QStringLiteral("--protocol"), QStringLiteral("wireguard")});
  QTRY_VERIFY2_WITH_TIMEOUT(
      connect->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(connect->transcript()), kEventLimitMs);
  const QStringList before = tracedMethods(trace);
  // indexOf gives -1 for a call that was not made, which would pass as "earlier", so its presence
  // is checked as well. Protection set after connect would leave a gap.
  QVERIFY2(before.indexOf(QStringLiteral("setLeakProtection")) >= 0 &&
               before.indexOf(QStringLiteral("setLeakProtection")) <
                   before.indexOf(QStringLiteral("connect")),
           qPrintable(before.join(u' ')));
  // Connecting may itself have asked for a disconnect, so later checks compare with this count and
  // not with zero.
  const qsizetype disconnects = before.count(QStringLiteral("disconnect"));

  QVERIFY(engine.order("lose the WireGuard server went silent"));
  // The connect run was given no language, and its text is expected in Chinese.
  const QString sentence = AppStrings::forLocale(AppLocale::zh).connectTrafficBlocked();
  QTRY_VERIFY2_WITH_TIMEOUT(connect->hasEvent([&sentence](const QJsonObject& e) {
    return isEvent(e, "blocked") && e.value(QStringLiteral("message")).toString() == sentence;
  }),
                            qPrintable(connect->transcript()), kEventLimitMs);
  // The engine's internal code is not for the user to see.
  QVERIFY(!connect->transcript().contains(QLatin1String("TUNNEL_LOST_BLOCKED")));
  // The engine is asked in between: the block still holds and the run goes on.
  auto during = _site.runCli({QStringLiteral("status")});
  QCOMPARE(during->runToEnd(), 0);
  QCOMPARE(statusObject(*during).value(QStringLiteral("state")).toString(), QString("error"));
  // No further disconnect so far: one would have lifted the block while the user still believed in
  // it.
  QCOMPARE(tracedMethods(trace).count(QStringLiteral("disconnect")), disconnects);
  // A zero time limit only asks whether the run has ended.
  QVERIFY2(!connect->finished(0), qPrintable(connect->transcript()));

  const qint64 pid = connect->cliPid();
  QVERIFY(pid > 0);
  QCOMPARE(::kill(static_cast<pid_t>(pid), SIGINT), 0);
  // Status 1 although the user ended it: the tunnel had been lost before the interrupt.
  QCOMPARE(connect->runToEnd(), 1);
  // Exactly one more, caused by the interrupt.
  QCOMPARE(tracedMethods(trace).count(QStringLiteral("disconnect")), disconnects + 1);
  auto after = _site.runCli({QStringLiteral("status")});
  QCOMPARE(after->runToEnd(), 0);
  QCOMPARE(statusObject(*after).value(QStringLiteral("state")).toString(), QString("disconnected"));
}

void TestCliSession::pushedMessageThenForcedDisconnect() {
  auto cli =
      _site.runCli({QStringLiteral("connect"), QStringLiteral("--node"), QStringLiteral("1")});
  QTRY_VERIFY2_WITH_TIMEOUT(
      cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(cli->transcript()), kEventLimitMs);

  // The process id makes the text differ between test runs, so a message from another run cannot
  // match.
  const QString text = QStringLiteral("维护通知 e2e-%1").arg(QCoreApplication::applicationPid());
  // The demo service takes orders on standard input, one a line.
  _site.demo.write(QStringLiteral("notify %1\n").arg(text).toUtf8());
  QVERIFY(_site.demo.waitForBytesWritten(kEventLimitMs));
  QTRY_VERIFY2_WITH_TIMEOUT(cli->hasEvent([&text](const QJsonObject& e) {
    return isEvent(e, "message") && e.value(QStringLiteral("text")).toString() == text;
  }),
                            qPrintable(cli->transcript()), kEventLimitMs);

  _site.demo.write("disconnect\n");
  QVERIFY(_site.demo.waitForBytesWritten(kEventLimitMs));
  // A status of its own, so a caller can tell being thrown out by the server from a normal end (0)
  // and a failure (1).
  QCOMPARE(cli->runToEnd(), 3);
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "force-disconnect") &&
           e.value(QStringLiteral("message")).toString() == QStringLiteral("服务端要求断开连接");
  }),
           qPrintable(cli->transcript()));
}

void TestCliSession::reportAndUpload() {
  auto report = _site.runCli({QStringLiteral("report")});
  QCOMPARE(report->runToEnd(), 0);
  QString text;
  // The predicate also keeps the text it saw, so the checks below can name what was wrong with it.
  QVERIFY(report->hasEvent([&text](const QJsonObject& e) {
    text = e.value(QStringLiteral("report")).toString();
    return !text.isEmpty();
  }));
  // The user and address come from the service saved by the add test.
  QVERIFY2(text.contains(QStringLiteral("用户: demo")), qPrintable(text));
  QVERIFY2(text.contains(QStringLiteral("服务器: ") + _site.serviceAddress), qPrintable(text));

  auto upload = _site.runCli({QStringLiteral("upload-log")});
  QCOMPARE(upload->runToEnd(), 0);
  QVERIFY(upload->hasEvent([](const QJsonObject& e) { return isEvent(e, "log-uploaded"); }));
  // Looks at the log the demo service received, not at what the CLI claims to have sent.
  const QString stored = QString::fromUtf8(_site.lastUploadedLog());
  QVERIFY2(stored.contains(QStringLiteral("=== Varrowmede 日志 ===")) &&
               stored.contains(QStringLiteral("用户: demo")),
           qPrintable(stored));
}

// Reads the id from the service list, removes it and then expects an empty list. Tests that need
// the shared service have to be declared before this one.
void TestCliSession::removeForgetsTheService() {
  auto list = _site.runCli({QStringLiteral("services")});
  QCOMPARE(list->runToEnd(), 0);
  QString id;
  QVERIFY(list->hasEvent([&id](const QJsonObject& e) {
    const QJsonArray services = e.value(QStringLiteral("services")).toArray();
    // An event without services, or with an empty list, is passed over, so the first element is
    // there to read.
    if (services.isEmpty()) return false;
    id = services[0].toObject().value(QStringLiteral("id")).toString();
    return true;
  }));

  auto remove = _site.runCli({QStringLiteral("remove"), id});
  QCOMPARE(remove->runToEnd(), 0);

  auto after = _site.runCli({QStringLiteral("services")});
  QCOMPARE(after->runToEnd(), 0);
  QVERIFY(after->hasEvent([](const QJsonObject& e) {
    return e.value(QStringLiteral("services")).toArray().isEmpty() &&
           !e.value(QStringLiteral("signedIn")).toBool();
  }));
  // Nothing left to connect to.
  auto connect = _site.runCli({QStringLiteral("connect")});
  // A command that is well formed but has nothing to work on fails with 1, not with the usage
  // status 2.
  QCOMPARE(connect->runToEnd(), 1);
}

// Makes a QCoreApplication, so the tests need no display. The moc file is included after it
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCliSession)
#include "tst_cli_session.moc"
