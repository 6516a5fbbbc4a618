// Interrupting varrowmede-cli under load: SIGINT or SIGTERM while a connect downloads its route
// table or while heartbeats flow must end the run promptly with status 0, leave no process of it
// behind and keep the saved service readable for the next run.
#include <signal.h>
#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

namespace {

constexpr int kStartLimitMs = 15000;
constexpr int kEventLimitMs = 40000;  // generous: CI runs other suites beside it
// The interrupted run takes the tunnel down (the engine answers within about three seconds)
// and ends; anything longer means it waited for the interrupted work to finish.
constexpr int kExitLimitMs = 10000;

// Unlocks a fresh login keyring with a throwaway password (an empty one would ask a prompter
// that has no display), then becomes the CLI so that its pid is the one written down. Only the
// CLI and what it starts carry the run's mark: the bus and the keyring daemon do not.
const QString kWrapper = QStringLiteral(
    "printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90\n"
    "echo $$ > \"$CLI_PID_FILE\"\n"
    "export VARROWMEDE_TEST_RUN_MARK=\"$CLI_RUN_MARK\"\n"
    "exec \"$@\"\n");

// Live processes whose environment holds the mark: the CLI and every process it started.
QList<qint64> markedProcesses(const QString& mark) {
  const QByteArray wanted = "VARROWMEDE_TEST_RUN_MARK=" + mark.toUtf8();
  QList<qint64> found;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
  for (const QString& entry : entries) {
    bool isPid = false;
    const qint64 pid = entry.toLongLong(&isPid);
    if (!isPid) continue;
    // Another user's process, or one that has just gone, cannot be read: it is not ours.
    QFile environ(QStringLiteral("/proc/%1/environ").arg(entry));
    if (!environ.open(QIODevice::ReadOnly)) continue;
    if (environ.readAll().split('\0').contains(wanted)) found.append(pid);
  }
  return found;
}

// One varrowmede-cli run inside its own dbus-run-session.
class CliProcess {
 public:
  CliProcess(const QProcessEnvironment& environment, const QString& pidFile, const QString& mark,
             const QStringList& arguments, const QByteArray& input)
      : _pidFile(pidFile), _mark(mark) {
    QFile::remove(pidFile);
    QProcessEnvironment env = environment;
    env.insert(QStringLiteral("CLI_PID_FILE"), pidFile);
    env.insert(QStringLiteral("CLI_RUN_MARK"), mark);
    _process.setProcessEnvironment(env);
    QStringList wrapped{QStringLiteral("--"),    QStringLiteral("sh"),
                        QStringLiteral("-c"),    kWrapper,
                        QStringLiteral("sh"),    QStringLiteral(VARROWMEDE_CLI_PATH),
                        QStringLiteral("--json")};
    wrapped += arguments;
    _process.start(QStringLiteral("dbus-run-session"), wrapped);
    _started = _process.waitForStarted(kStartLimitMs);
    if (_started) {
      if (!input.isEmpty()) _process.write(input);
      _process.closeWriteChannel();
    }
  }

  ~CliProcess() {
    if (_process.state() == QProcess::NotRunning) return;
    // The CLI first, so that dbus-run-session ends its bus and keyring daemon by itself.
    if (const qint64 pid = cliPid(); pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (!_process.waitForFinished(5000)) {
      _process.kill();
      _process.waitForFinished(5000);
    }
  }

  bool started() const { return _started; }
  const QString& mark() const { return _mark; }

  qint64 cliPid() const {
    QFile file(_pidFile);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return file.readAll().trimmed().toLongLong();
  }

  // Every JSON line printed so far.
  const QList<QJsonObject>& events() {
    _buffer += _process.readAllStandardOutput();
    qsizetype end = 0;
    while ((end = _buffer.indexOf('\n')) >= 0) {
      const QByteArray line = _buffer.left(end).trimmed();
      _buffer.remove(0, end + 1);
      if (line.isEmpty()) continue;
      const QJsonDocument doc = QJsonDocument::fromJson(line);
      if (doc.isObject()) {
        _events.append(doc.object());
      } else {
        _events.append(QJsonObject{{QStringLiteral("unparsed"), QString::fromUtf8(line)}});
      }
    }
    return _events;
  }

  bool hasEvent(const std::function<bool(const QJsonObject&)>& matches) {
    for (const QJsonObject& event : events()) {
      if (matches(event)) return true;
    }
    return false;
  }

  bool finished(int limitMs) {
    // The event loop keeps running meanwhile: the demo's pipes are served while the CLI works.
    if (!QTest::qWaitFor([this] { return _process.state() == QProcess::NotRunning; }, limitMs)) {
      return false;
    }
    events();
    _stderr += _process.readAllStandardError();
    return true;
  }

  int exitCode() const {
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
  }

  QString transcript() {
    events();
    _stderr += _process.readAllStandardError();
    QStringList lines;
    for (const QJsonObject& event : _events) {
      lines.append(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
    }
    return lines.join(QLatin1Char('\n')) + QStringLiteral("\nstderr:\n") +
           QString::fromUtf8(_stderr);
  }

 private:
  QProcess _process;
  QString _pidFile;
  QString _mark;
  bool _started = false;
  QByteArray _buffer;
  QByteArray _stderr;
  QList<QJsonObject> _events;
};

bool isEvent(const QJsonObject& event, const char* name) {
  return event.value(QStringLiteral("event")).toString() == QLatin1String(name);
}

// A demo service and the client home that has its service saved.
struct DemoSite {
  QString root;
  QProcess demo;
  QByteArray output;
  QString backendUrl;
  QString caFile;
  QString serviceAddress;
  QProcessEnvironment environment;

  bool printed(const QString& text) {
    output += demo.readAll();
    return QString::fromUtf8(output).contains(text);
  }
  QString preferencesFile() const { return root + QStringLiteral("/client/preferences.ini"); }
  void stop() {
    if (demo.state() == QProcess::NotRunning) return;
    demo.terminate();
    if (!demo.waitForFinished(5000)) {
      demo.kill();
      demo.waitForFinished(5000);
    }
  }
};

}  // namespace

class TestShutdown : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void interruptEndsCleanly_data();
  void interruptEndsCleanly();

 private:
  void startSite(DemoSite& site, const QString& name, const QStringList& demoOptions);
  std::unique_ptr<CliProcess> runCli(DemoSite& site, const QStringList& arguments,
                                     const QByteArray& input = {});
  void verifyServiceIntact(DemoSite& site);

  QTemporaryDir _dir;
  DemoSite _slowRoutes;  // the route table takes about 40 s
  DemoSite _quick;       // the route table comes at once; heartbeats every 0.6 s
  int _runs = 0;
};

void TestShutdown::initTestCase() {
  QVERIFY(_dir.isValid());
  // Without these there is no Secret Service: the test fails instead of passing without one.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      QFAIL(qPrintable(QStringLiteral("%1 is not installed: the end-to-end test needs a Secret "
                                      "Service (packages dbus-daemon, gnome-keyring)")
                           .arg(QString::fromLatin1(tool))));
    }
  }
  startSite(
      _slowRoutes, QStringLiteral("slow"),
      {QStringLiteral("--route-chunks"), QStringLiteral("20"), QStringLiteral("--route-delay-ms"),
       QStringLiteral("2000"), QStringLiteral("--upload-delay-ms"), QStringLiteral("60000")});
  startSite(_quick, QStringLiteral("quick"),
            {QStringLiteral("--route-delay-ms"), QStringLiteral("10")});

  for (DemoSite* site : {&_slowRoutes, &_quick}) {
    auto add = runCli(*site,
                      {QStringLiteral("add"), site->serviceAddress, QStringLiteral("--username"),
                       QStringLiteral("demo")},
                      "demo-pass\n");
    QVERIFY(add->started());
    QVERIFY2(add->finished(kEventLimitMs), qPrintable(add->transcript()));
    QCOMPARE(add->exitCode(), 0);
    QVERIFY2(add->hasEvent([](const QJsonObject& e) {
      return isEvent(e, "added") && e.value(QStringLiteral("passwordSaved")).toBool();
    }),
             qPrintable(add->transcript()));
  }
}

void TestShutdown::cleanupTestCase() {
  _slowRoutes.stop();
  _quick.stop();
}

void TestShutdown::startSite(DemoSite& site, const QString& name, const QStringList& demoOptions) {
  site.root = _dir.path() + QLatin1Char('/') + name;
  for (const char* sub : {"demo", "home", "data", "config", "runtime", "client"}) {
    QVERIFY(QDir(site.root).mkpath(QString::fromLatin1(sub)));
  }
  QFile::setPermissions(site.root + QStringLiteral("/runtime"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  site.demo.setProcessChannelMode(QProcess::MergedChannels);
  QStringList arguments{QStringLiteral("--backend-port"), QStringLiteral("0"),
                        QStringLiteral("--gateway-port"), QStringLiteral("0"),
                        QStringLiteral("--doh-port"),     QStringLiteral("0"),
                        QStringLiteral("--pages-port"),   QStringLiteral("0"),
                        QStringLiteral("--data-dir"),     site.root + QStringLiteral("/demo"),
                        QStringLiteral("--notify-every"), QStringLiteral("0"),
                        QStringLiteral("--verbose")};
  arguments += demoOptions;
  site.demo.start(QStringLiteral(VARROWMEDE_DEMO_PATH), arguments);
  QVERIFY2(site.demo.waitForStarted(kStartLimitMs), qPrintable(site.demo.errorString()));
  QTRY_VERIFY_WITH_TIMEOUT(site.printed(QStringLiteral("demo-service: ready")), kStartLimitMs);

  const QString output = QString::fromUtf8(site.output);
  const auto captured = [&output](const char* pattern) {
    return QRegularExpression(QString::fromLatin1(pattern)).match(output).captured(1);
  };
  site.backendUrl = captured("demo-service: backend (\\S+)");
  site.caFile = captured("demo-service: ca (\\S+)");
  site.serviceAddress = captured("demo-service: service address (\\S+)");
  QVERIFY2(!site.backendUrl.isEmpty() && !site.caFile.isEmpty() && !site.serviceAddress.isEmpty(),
           qPrintable(output));

  site.environment = QProcessEnvironment::systemEnvironment();
  for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
    site.environment.remove(QString::fromLatin1(variable));
  }
  const auto set = [&site](const char* variable, const QString& value) {
    site.environment.insert(QString::fromLatin1(variable), value);
  };
  set("HOME", site.root + QStringLiteral("/home"));
  set("XDG_DATA_HOME", site.root + QStringLiteral("/data"));
  set("XDG_CONFIG_HOME", site.root + QStringLiteral("/config"));
  set("XDG_RUNTIME_DIR", site.root + QStringLiteral("/runtime"));
  set("VARROWMEDE_CONFIG_DIR", site.root + QStringLiteral("/client"));
  set("VARROWMEDE_BACKEND_URL", site.backendUrl);
  set("VARROWMEDE_EXTRA_CA", site.caFile);
  set("VARROWMEDE_PROBE_HOST", QStringLiteral("localhost"));
  // A 30-second heartbeat interval lasts 0.6 s.
  set("VARROWMEDE_HEARTBEAT_SECOND_MS", QStringLiteral("20"));
}

std::unique_ptr<CliProcess> TestShutdown::runCli(DemoSite& site, const QStringList& arguments,
                                                 const QByteArray& input) {
  ++_runs;
  const QString pidFile = _dir.path() + QStringLiteral("/cli-%1.pid").arg(_runs);
  const QString mark = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(_runs);
  return std::make_unique<CliProcess>(site.environment, pidFile, mark, arguments, input);
}

// The saved list is whole on disk and the next run reads it, signed in with the kept password.
void TestShutdown::verifyServiceIntact(DemoSite& site) {
  QSettings settings(site.preferencesFile(), QSettings::IniFormat);
  QCOMPARE(settings.status(), QSettings::NoError);
  const QJsonDocument saved =
      QJsonDocument::fromJson(settings.value(QStringLiteral("saved_services")).toString().toUtf8());
  QVERIFY2(saved.isArray() && saved.array().size() == 1, saved.toJson().constData());
  QCOMPARE(saved.array().first().toObject().value(QStringLiteral("liUrl")).toString(),
           site.serviceAddress);

  auto list = runCli(site, {QStringLiteral("services")});
  QVERIFY2(list->finished(kEventLimitMs), qPrintable(list->transcript()));
  QCOMPARE(list->exitCode(), 0);
  QVERIFY2(list->hasEvent([&site](const QJsonObject& e) {
    const QJsonArray services = e.value(QStringLiteral("services")).toArray();
    return services.size() == 1 &&
           services[0].toObject().value(QStringLiteral("liUrl")).toString() ==
               site.serviceAddress &&
           e.value(QStringLiteral("signedIn")).toBool();
  }),
           qPrintable(list->transcript()));
}

void TestShutdown::interruptEndsCleanly_data() {
  QTest::addColumn<QString>("during");
  QTest::addColumn<int>("signalNumber");
  QTest::newRow("route download, SIGINT") << QStringLiteral("route download") << SIGINT;
  QTest::newRow("route download, SIGTERM") << QStringLiteral("route download") << SIGTERM;
  QTest::newRow("heartbeats, SIGINT") << QStringLiteral("heartbeats") << SIGINT;
  QTest::newRow("heartbeats, SIGTERM") << QStringLiteral("heartbeats") << SIGTERM;
  QTest::newRow("log upload, SIGINT") << QStringLiteral("log upload") << SIGINT;
  QTest::newRow("log upload, SIGTERM") << QStringLiteral("log upload") << SIGTERM;
}

void TestShutdown::interruptEndsCleanly() {
  QFETCH(QString, during);
  QFETCH(int, signalNumber);
  const bool routeDownload = during == QLatin1String("route download");
  const bool upload = during == QLatin1String("log upload");
  // The slow site also holds every log upload for a minute.
  DemoSite& site = routeDownload || upload ? _slowRoutes : _quick;
  site.printed(QString());
  site.output.clear();

  QStringList command{QStringLiteral("connect"), QStringLiteral("--node"), QStringLiteral("1")};
  if (upload) command = QStringList{QStringLiteral("upload-log")};
  auto cli = runCli(site, command);
  QVERIFY(cli->started());
  const auto connected = [](const QJsonObject& e) { return isEvent(e, "connected"); };
  if (upload) {
    QTRY_VERIFY2_WITH_TIMEOUT(site.printed(QStringLiteral("log uploaded by")),
                              qPrintable(cli->transcript()), kEventLimitMs);
  } else if (routeDownload) {
    QTRY_VERIFY2_WITH_TIMEOUT(site.printed(QStringLiteral("/api/v1/vpn/route-table")),
                              qPrintable(cli->transcript()), kEventLimitMs);
    QVERIFY2(!cli->hasEvent(connected), qPrintable(cli->transcript()));
  } else {
    QTRY_VERIFY2_WITH_TIMEOUT(cli->hasEvent(connected), qPrintable(cli->transcript()),
                              kEventLimitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(
        cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "heartbeat"); }),
        qPrintable(cli->transcript()), kEventLimitMs);
  }

  const qint64 pid = cli->cliPid();
  QVERIFY(pid > 0);
  // The scan does find the run while it lives.
  QVERIFY(markedProcesses(cli->mark()).contains(pid));
  QCOMPARE(::kill(static_cast<pid_t>(pid), signalNumber), 0);

  const bool prompt = cli->finished(kExitLimitMs);
  QVERIFY2(prompt, qPrintable(QStringLiteral("still running %1 ms after the signal:\n%2")
                                  .arg(kExitLimitMs)
                                  .arg(cli->transcript())));
  QCOMPARE(cli->exitCode(), 0);
  // A tunnel that came up was taken down before the end.
  if (cli->hasEvent(connected)) {
    QString last;
    for (const QJsonObject& event : cli->events()) {
      if (isEvent(event, "status")) last = event.value(QStringLiteral("status")).toString();
    }
    QVERIFY2(last == QLatin1String("disconnected"), qPrintable(cli->transcript()));
  }
  QTRY_VERIFY2_WITH_TIMEOUT(
      markedProcesses(cli->mark()).isEmpty(),
      qPrintable(QStringLiteral("left behind: %1")
                     .arg(QString::number(markedProcesses(cli->mark()).value(0)))),
      5000);
  verifyServiceIntact(site);
}

QTEST_GUILESS_MAIN(TestShutdown)
#include "tst_shutdown.moc"
