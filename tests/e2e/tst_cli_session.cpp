// One whole session of varrowmede-cli against the demo service on loopback: the saved password
// really goes through a Secret Service in a private D-Bus session and is read back by later runs.
#include <signal.h>
#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

namespace {

constexpr int kStartLimitMs = 15000;
constexpr int kEventLimitMs = 40000;  // generous: CI runs other suites beside it

// Unlocks a fresh login keyring with a throwaway password (an empty one would ask a prompter
// that has no display), then becomes the CLI so that its pid is the one written down.
const QString kWrapper = QStringLiteral(
    "printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90\n"
    "echo $$ > \"$CLI_PID_FILE\"\n"
    "exec \"$@\"\n");

// One varrowmede-cli run inside its own dbus-run-session.
class CliProcess {
 public:
  CliProcess(const QProcessEnvironment& environment, const QString& pidFile,
             const QStringList& arguments, const QByteArray& input)
      : _pidFile(pidFile) {
    QFile::remove(pidFile);
    QProcessEnvironment env = environment;
    env.insert(QStringLiteral("CLI_PID_FILE"), pidFile);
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
  bool _started = false;
  QByteArray _buffer;
  QByteArray _stderr;
  QList<QJsonObject> _events;
};

bool isEvent(const QJsonObject& event, const char* name) {
  return event.value(QStringLiteral("event")).toString() == QLatin1String(name);
}

}  // namespace

class TestCliSession : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void usageErrorsExitWithTwo_data();
  void usageErrorsExitWithTwo();
  void wrongPasswordIsRefused();
  void addKeepsPasswordInSecretService();
  void connectOverEachProtocol_data();
  void connectOverEachProtocol();
  void pushedMessageThenForcedDisconnect();
  void reportAndUpload();
  void removeForgetsTheService();

 private:
  std::unique_ptr<CliProcess> runCli(const QStringList& arguments, const QByteArray& input = {});
  // Runs to the end and gives the exit status; the transcript is printed on a surprise.
  int runToEnd(CliProcess& cli, int limitMs = 30000);
  bool demoPrinted(const QString& text);
  QByteArray lastUploadedLog();
  void stopDemo();

  QTemporaryDir _dir;
  QProcess _demo;
  QByteArray _demoOutput;
  QString _backendUrl;
  QString _caFile;
  QString _serviceAddress;
  QProcessEnvironment _environment;
  int _runs = 0;
};

void TestCliSession::initTestCase() {
  QVERIFY(_dir.isValid());
  // Without these there is no Secret Service: the test fails instead of passing without one.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      QFAIL(qPrintable(QStringLiteral("%1 is not installed: the end-to-end test needs a Secret "
                                      "Service (packages dbus-daemon, gnome-keyring)")
                           .arg(QString::fromLatin1(tool))));
    }
  }

  const QString root = _dir.path();
  for (const char* sub : {"demo", "home", "data", "config", "runtime", "client"}) {
    QVERIFY(QDir(root).mkpath(QString::fromLatin1(sub)));
  }
  QFile::setPermissions(root + QStringLiteral("/runtime"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  _demo.setProcessChannelMode(QProcess::MergedChannels);
  _demo.start(
      QStringLiteral(VARROWMEDE_DEMO_PATH),
      {QStringLiteral("--backend-port"), QStringLiteral("0"), QStringLiteral("--gateway-port"),
       QStringLiteral("0"), QStringLiteral("--doh-port"), QStringLiteral("0"),
       QStringLiteral("--pages-port"), QStringLiteral("0"), QStringLiteral("--data-dir"),
       root + QStringLiteral("/demo"), QStringLiteral("--notify-every"), QStringLiteral("0"),
       QStringLiteral("--route-delay-ms"), QStringLiteral("10"), QStringLiteral("--verbose")});
  QVERIFY2(_demo.waitForStarted(kStartLimitMs), qPrintable(_demo.errorString()));
  QTRY_VERIFY_WITH_TIMEOUT(demoPrinted(QStringLiteral("demo-service: ready")), kStartLimitMs);

  const QString output = QString::fromUtf8(_demoOutput);
  _backendUrl =
      QRegularExpression(QStringLiteral("demo-service: backend (\\S+)")).match(output).captured(1);
  _caFile = QRegularExpression(QStringLiteral("demo-service: ca (\\S+)")).match(output).captured(1);
  _serviceAddress = QRegularExpression(QStringLiteral("demo-service: service address (\\S+)"))
                        .match(output)
                        .captured(1);
  QVERIFY2(!_backendUrl.isEmpty() && !_caFile.isEmpty() && !_serviceAddress.isEmpty(),
           qPrintable(output));

  _environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
    _environment.remove(QString::fromLatin1(name));
  }
  const auto set = [this](const char* name, const QString& value) {
    _environment.insert(QString::fromLatin1(name), value);
  };
  set("HOME", root + QStringLiteral("/home"));
  set("XDG_DATA_HOME", root + QStringLiteral("/data"));
  set("XDG_CONFIG_HOME", root + QStringLiteral("/config"));
  set("XDG_RUNTIME_DIR", root + QStringLiteral("/runtime"));
  set("VARROWMEDE_CONFIG_DIR", root + QStringLiteral("/client"));
  set("VARROWMEDE_BACKEND_URL", _backendUrl);
  set("VARROWMEDE_EXTRA_CA", _caFile);
  set("VARROWMEDE_PROBE_HOST", QStringLiteral("localhost"));
  // A 30-second heartbeat interval lasts 0.6 s.
  set("VARROWMEDE_HEARTBEAT_SECOND_MS", QStringLiteral("20"));
}

void TestCliSession::cleanupTestCase() {
  stopDemo();
}

void TestCliSession::stopDemo() {
  if (_demo.state() == QProcess::NotRunning) return;
  _demo.terminate();
  if (!_demo.waitForFinished(5000)) {
    _demo.kill();
    _demo.waitForFinished(5000);
  }
}

bool TestCliSession::demoPrinted(const QString& text) {
  _demoOutput += _demo.readAll();
  return QString::fromUtf8(_demoOutput).contains(text);
}

std::unique_ptr<CliProcess> TestCliSession::runCli(const QStringList& arguments,
                                                   const QByteArray& input) {
  const QString pidFile = _dir.path() + QStringLiteral("/cli-%1.pid").arg(++_runs);
  return std::make_unique<CliProcess>(_environment, pidFile, arguments, input);
}

int TestCliSession::runToEnd(CliProcess& cli, int limitMs) {
  if (!cli.finished(limitMs)) {
    qWarning().noquote() << "still running:\n" << cli.transcript();
    return -2;
  }
  return cli.exitCode();
}

QByteArray TestCliSession::lastUploadedLog() {
  QNetworkAccessManager network;
  QNetworkRequest request(QUrl(_backendUrl + QStringLiteral("/demo/admin/last-log")));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(_caFile);
  request.setSslConfiguration(tls);
  std::unique_ptr<QNetworkReply> reply(network.get(request));
  QSignalSpy done(reply.get(), &QNetworkReply::finished);
  if (!done.wait(kEventLimitMs)) return {};
  return reply->readAll();
}

void TestCliSession::usageErrorsExitWithTwo_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("unknown command") << QStringList{QStringLiteral("frobnicate")};
  QTest::newRow("add without user") << QStringList{QStringLiteral("add"), _serviceAddress};
  QTest::newRow("bad protocol") << QStringList{
      QStringLiteral("connect"), QStringLiteral("--protocol"), QStringLiteral("ipsec")};
  QTest::newRow("split maybe") << QStringList{QStringLiteral("split"), QStringLiteral("maybe")};
}

void TestCliSession::usageErrorsExitWithTwo() {
  QFETCH(QStringList, arguments);
  QProcess cli;
  cli.start(QStringLiteral(VARROWMEDE_CLI_PATH), arguments);
  QVERIFY(cli.waitForFinished(kEventLimitMs));
  QCOMPARE(cli.exitCode(), 2);
  QVERIFY(cli.readAllStandardError().contains("--help"));
}

void TestCliSession::wrongPasswordIsRefused() {
  auto cli = runCli({QStringLiteral("--lang"), QStringLiteral("en"), QStringLiteral("add"),
                     _serviceAddress, QStringLiteral("--username"), QStringLiteral("demo")},
                    "not-the-password\n");
  QVERIFY(cli->started());
  QCOMPARE(runToEnd(*cli), 1);
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "error") &&
           e.value(QStringLiteral("message")).toString().startsWith(QLatin1String("Login failed"));
  }),
           qPrintable(cli->transcript()));
  QVERIFY(!cli->transcript().contains(QLatin1String("not-the-password")));
}

void TestCliSession::addKeepsPasswordInSecretService() {
  auto cli = runCli({QStringLiteral("add"), _serviceAddress, QStringLiteral("--username"),
                     QStringLiteral("demo")},
                    "demo-pass\n");
  QCOMPARE(runToEnd(*cli), 0);
  // Read back from the keyring by the same run; later runs read it from the keyring file.
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "added") && e.value(QStringLiteral("passwordSaved")).toBool();
  }),
           qPrintable(cli->transcript()));
  QVERIFY(!cli->transcript().contains(QLatin1String("demo-pass")));
  QVERIFY(QFile::exists(_dir.path() + QStringLiteral("/data/keyrings/login.keyring")));

  auto list = runCli({QStringLiteral("services")});
  QCOMPARE(runToEnd(*list), 0);
  QVERIFY2(list->hasEvent([this](const QJsonObject& e) {
    const QJsonArray services = e.value(QStringLiteral("services")).toArray();
    return services.size() == 1 &&
           services[0].toObject().value(QStringLiteral("liUrl")).toString() == _serviceAddress &&
           e.value(QStringLiteral("signedIn")).toBool();
  }),
           qPrintable(list->transcript()));
}

void TestCliSession::connectOverEachProtocol_data() {
  QTest::addColumn<QString>("protocol");
  QTest::addColumn<QString>("peerLine");
  QTest::newRow("ssl") << QStringLiteral("ssl")
                       << QStringLiteral("gateway sign-in accepted for demo");
  QTest::newRow("wireguard") << QStringLiteral("wireguard") << QStringLiteral("demo-service: doh ");
}

void TestCliSession::connectOverEachProtocol() {
  QFETCH(QString, protocol);
  QFETCH(QString, peerLine);
  _demoOutput.clear();
  _demo.readAll();
  // No password on standard input: the sign-in must use the one in the keyring.
  auto cli = runCli({QStringLiteral("connect"), QStringLiteral("--protocol"), protocol,
                     QStringLiteral("--bypass"), QStringLiteral("10.9.8.*")});
  QTRY_VERIFY2_WITH_TIMEOUT(cli->hasEvent([&protocol](const QJsonObject& e) {
    return isEvent(e, "connected") && e.value(QStringLiteral("protocol")).toString() == protocol;
  }),
                            qPrintable(cli->transcript()), kEventLimitMs);
  QVERIFY(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "route-progress") && e.value(QStringLiteral("percent")).toInt() == 100;
  }));
  QVERIFY2(demoPrinted(peerLine), _demoOutput.constData());
  QTRY_VERIFY_WITH_TIMEOUT(
      cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "heartbeat"); }), kEventLimitMs);

  const qint64 pid = cli->cliPid();
  QVERIFY(pid > 0);
  QCOMPARE(::kill(static_cast<pid_t>(pid), SIGINT), 0);
  QCOMPARE(runToEnd(*cli), 0);
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "status") &&
           e.value(QStringLiteral("status")).toString() == QLatin1String("disconnected");
  }),
           qPrintable(cli->transcript()));
}

void TestCliSession::pushedMessageThenForcedDisconnect() {
  auto cli = runCli({QStringLiteral("connect"), QStringLiteral("--node"), QStringLiteral("1")});
  QTRY_VERIFY2_WITH_TIMEOUT(
      cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "connected"); }),
      qPrintable(cli->transcript()), kEventLimitMs);

  const QString text = QStringLiteral("维护通知 e2e-%1").arg(QCoreApplication::applicationPid());
  _demo.write(QStringLiteral("notify %1\n").arg(text).toUtf8());
  QVERIFY(_demo.waitForBytesWritten(kEventLimitMs));
  QTRY_VERIFY2_WITH_TIMEOUT(cli->hasEvent([&text](const QJsonObject& e) {
    return isEvent(e, "message") && e.value(QStringLiteral("text")).toString() == text;
  }),
                            qPrintable(cli->transcript()), kEventLimitMs);

  _demo.write("disconnect\n");
  QVERIFY(_demo.waitForBytesWritten(kEventLimitMs));
  QCOMPARE(runToEnd(*cli), 3);
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "force-disconnect") &&
           e.value(QStringLiteral("message")).toString() == QStringLiteral("服务端要求断开连接");
  }),
           qPrintable(cli->transcript()));
}

void TestCliSession::reportAndUpload() {
  auto report = runCli({QStringLiteral("report")});
  QCOMPARE(runToEnd(*report), 0);
  QString text;
  QVERIFY(report->hasEvent([&text](const QJsonObject& e) {
    text = e.value(QStringLiteral("report")).toString();
    return !text.isEmpty();
  }));
  QVERIFY2(text.contains(QStringLiteral("用户: demo")), qPrintable(text));
  QVERIFY2(text.contains(QStringLiteral("服务器: ") + _serviceAddress), qPrintable(text));

  auto upload = runCli({QStringLiteral("upload-log")});
  QCOMPARE(runToEnd(*upload), 0);
  QVERIFY(upload->hasEvent([](const QJsonObject& e) { return isEvent(e, "log-uploaded"); }));
  const QString stored = QString::fromUtf8(lastUploadedLog());
  QVERIFY2(stored.contains(QStringLiteral("=== Varrowmede 日志 ===")) &&
               stored.contains(QStringLiteral("用户: demo")),
           qPrintable(stored));
}

void TestCliSession::removeForgetsTheService() {
  auto list = runCli({QStringLiteral("services")});
  QCOMPARE(runToEnd(*list), 0);
  QString id;
  QVERIFY(list->hasEvent([&id](const QJsonObject& e) {
    const QJsonArray services = e.value(QStringLiteral("services")).toArray();
    if (services.isEmpty()) return false;
    id = services[0].toObject().value(QStringLiteral("id")).toString();
    return true;
  }));

  auto remove = runCli({QStringLiteral("remove"), id});
  QCOMPARE(runToEnd(*remove), 0);

  auto after = runCli({QStringLiteral("services")});
  QCOMPARE(runToEnd(*after), 0);
  QVERIFY(after->hasEvent([](const QJsonObject& e) {
    return e.value(QStringLiteral("services")).toArray().isEmpty() &&
           !e.value(QStringLiteral("signedIn")).toBool();
  }));
  // Nothing left to connect to.
  auto connect = runCli({QStringLiteral("connect")});
  QCOMPARE(runToEnd(*connect), 1);
}

QTEST_GUILESS_MAIN(TestCliSession)
#include "tst_cli_session.moc"
