// A whole session of varrowmede-cli against the demo service with distinctive secrets, then a
// search of everything the client printed, wrote or uploaded: no secret the service handed out,
// and not the password, may be found in the clear. The password may live only in the keyring.
#include <signal.h>
#include <sys/types.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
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

const QString kUser = QStringLiteral("audit");
const QString kPassword = QStringLiteral("Pw-audit-7f3c9e1d");
const QString kPasswordKind = QStringLiteral("password");
// Every kind the demo records; each must have been handed out, or the search proves nothing.
const QStringList kIssuedKinds{QStringLiteral("token"), QStringLiteral("session_id"),
                               QStringLiteral("wireguard_private_key"),
                               QStringLiteral("gateway_cookie")};

// Unlocks a fresh login keyring with a throwaway password (an empty one would ask a prompter
// that has no display), then becomes the CLI so that its pid is the one written down.
const QString kWrapper = QStringLiteral(
    "printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90\n"
    "echo $$ > \"$CLI_PID_FILE\"\n"
    "exec \"$@\"\n");

struct Secret {
  QString kind;
  QByteArray value;
};

// One varrowmede-cli run inside its own dbus-run-session; keeps every byte it printed.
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
    if (_process.waitForStarted(kStartLimitMs)) {
      _process.write(input);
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

  qint64 cliPid() const {
    QFile file(_pidFile);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return file.readAll().trimmed().toLongLong();
  }

  bool hasEvent(const std::function<bool(const QJsonObject&)>& matches) {
    _read();
    for (const QByteArray& line : _stdout.split('\n')) {
      const QJsonDocument doc = QJsonDocument::fromJson(line);
      if (doc.isObject() && matches(doc.object())) return true;
    }
    return false;
  }

  // The exit status once the run ended within limitMs; -2 when it did not, -1 on a crash.
  int runToEnd(int limitMs = 30000) {
    // The event loop keeps running meanwhile: the demo's pipes are served while the CLI works.
    const bool ended =
        QTest::qWaitFor([this] { return _process.state() == QProcess::NotRunning; }, limitMs);
    _read();
    if (!ended) {
      qWarning().noquote() << "still running:\n" << transcript();
      return -2;
    }
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
  }

  QByteArray printed() {
    _read();
    return _stdout + _stderr;
  }

  // For failure messages of the session steps, before any search: what the run printed.
  QString transcript() {
    _read();
    return QString::fromUtf8(_stdout + "stderr:\n" + _stderr);
  }

 private:
  void _read() {
    _stdout += _process.readAllStandardOutput();
    _stderr += _process.readAllStandardError();
  }

  QProcess _process;
  QString _pidFile;
  QByteArray _stdout;
  QByteArray _stderr;
};

bool isEvent(const QJsonObject& event, const char* name) {
  return event.value(QStringLiteral("event")).toString() == QLatin1String(name);
}

}  // namespace

class TestSecretsAudit : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void addService();
  void connectOverEachProtocol_data();
  void connectOverEachProtocol();
  void reportUploadAndList();
  void everyKindOfSecretWasIssued();
  void nothingHoldsASecret_data();
  void nothingHoldsASecret();

 private:
  std::unique_ptr<CliProcess> runCli(const QStringList& arguments, const QByteArray& input = {});
  void keepPrinted(CliProcess& cli) { _printed += cli.printed(); }
  bool demoPrinted(const QString& text);
  QByteArray lastUploadedLog();
  QList<Secret> issuedSecrets() const;

  QTemporaryDir _dir;
  QProcess _demo;
  QByteArray _demoOutput;
  QString _backendUrl;
  QString _caFile;
  QString _serviceAddress;
  QString _issuedFile;
  QString _traceFile;
  QProcessEnvironment _environment;
  QByteArray _printed;  // everything every CLI run printed, both streams
  int _runs = 0;
};

void TestSecretsAudit::initTestCase() {
  QVERIFY(_dir.isValid());
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      QFAIL(qPrintable(QStringLiteral("%1 is not installed: the end-to-end test needs a Secret "
                                      "Service (packages dbus-daemon, gnome-keyring)")
                           .arg(QString::fromLatin1(tool))));
    }
  }

  // The client's own folders apart from the demo's and the test's, so that each can be searched
  // as a whole.
  const QString root = _dir.path();
  for (const char* sub :
       {"demo", "home", "data", "config", "cache", "state", "runtime", "tmp", "client", "trace"}) {
    QVERIFY(QDir(root).mkpath(QString::fromLatin1(sub)));
  }
  QFile::setPermissions(root + QStringLiteral("/runtime"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  _issuedFile = root + QStringLiteral("/demo/issued-secrets.jsonl");
  _traceFile = root + QStringLiteral("/trace/engine-trace.jsonl");

  _demo.setProcessChannelMode(QProcess::MergedChannels);
  _demo.start(
      QStringLiteral(VARROWMEDE_DEMO_PATH),
      {QStringLiteral("--backend-port"), QStringLiteral("0"), QStringLiteral("--gateway-port"),
       QStringLiteral("0"), QStringLiteral("--doh-port"), QStringLiteral("0"),
       QStringLiteral("--pages-port"), QStringLiteral("0"), QStringLiteral("--data-dir"),
       root + QStringLiteral("/demo"), QStringLiteral("--account"),
       kUser + QLatin1Char(':') + kPassword, QStringLiteral("--issued-secrets"), _issuedFile,
       QStringLiteral("--heartbeat-interval"), QStringLiteral("30"),
       // A pushed message with every beat: its notice link is one more place to leak.
       QStringLiteral("--notify-every"), QStringLiteral("1"), QStringLiteral("--route-delay-ms"),
       QStringLiteral("10")});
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
  set("XDG_CACHE_HOME", root + QStringLiteral("/cache"));
  set("XDG_STATE_HOME", root + QStringLiteral("/state"));
  set("XDG_RUNTIME_DIR", root + QStringLiteral("/runtime"));
  set("TMPDIR", root + QStringLiteral("/tmp"));
  set("VARROWMEDE_CONFIG_DIR", root + QStringLiteral("/client"));
  set("VARROWMEDE_BACKEND_URL", _backendUrl);
  set("VARROWMEDE_EXTRA_CA", _caFile);
  set("VARROWMEDE_PROBE_HOST", QStringLiteral("localhost"));
  set("VARROWMEDE_ENGINE_TRACE", _traceFile);
  // A 30-second heartbeat interval lasts 0.6 s.
  set("VARROWMEDE_HEARTBEAT_SECOND_MS", QStringLiteral("20"));
  // Every diagnostic line on standard error too, so that the search sees them there as well.
  set("QT_LOGGING_RULES", QStringLiteral("varrowmede.*=true"));
}

void TestSecretsAudit::cleanupTestCase() {
  if (_demo.state() == QProcess::NotRunning) return;
  _demo.terminate();
  if (!_demo.waitForFinished(5000)) {
    _demo.kill();
    _demo.waitForFinished(5000);
  }
}

bool TestSecretsAudit::demoPrinted(const QString& text) {
  _demoOutput += _demo.readAll();
  return QString::fromUtf8(_demoOutput).contains(text);
}

std::unique_ptr<CliProcess> TestSecretsAudit::runCli(const QStringList& arguments,
                                                     const QByteArray& input) {
  const QString pidFile = _dir.path() + QStringLiteral("/cli-%1.pid").arg(++_runs);
  return std::make_unique<CliProcess>(_environment, pidFile, arguments, input);
}

QByteArray TestSecretsAudit::lastUploadedLog() {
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

QList<Secret> TestSecretsAudit::issuedSecrets() const {
  QList<Secret> secrets{{kPasswordKind, kPassword.toUtf8()}};
  QFile file(_issuedFile);
  if (!file.open(QIODevice::ReadOnly)) return secrets;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QJsonObject entry = QJsonDocument::fromJson(line).object();
    const QByteArray value = entry.value(QStringLiteral("value")).toString().toUtf8();
    if (!value.isEmpty()) secrets.append({entry.value(QStringLiteral("kind")).toString(), value});
  }
  return secrets;
}

void TestSecretsAudit::addService() {
  auto cli = runCli({QStringLiteral("add"), _serviceAddress, QStringLiteral("--username"), kUser},
                    kPassword.toUtf8() + '\n');
  QCOMPARE(cli->runToEnd(), 0);
  keepPrinted(*cli);
  // Saved in the keyring: later runs sign in without a password on standard input.
  QVERIFY2(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "added") && e.value(QStringLiteral("passwordSaved")).toBool();
  }),
           qPrintable(cli->transcript()));
}

void TestSecretsAudit::connectOverEachProtocol_data() {
  QTest::addColumn<QString>("protocol");
  QTest::newRow("ssl") << QStringLiteral("ssl");
  QTest::newRow("wireguard") << QStringLiteral("wireguard");
}

void TestSecretsAudit::connectOverEachProtocol() {
  QFETCH(QString, protocol);
  auto cli = runCli({QStringLiteral("connect"), QStringLiteral("--protocol"), protocol});
  QTRY_VERIFY2_WITH_TIMEOUT(cli->hasEvent([&protocol](const QJsonObject& e) {
    return isEvent(e, "connected") && e.value(QStringLiteral("protocol")).toString() == protocol;
  }),
                            qPrintable(cli->transcript()), kEventLimitMs);
  // A heartbeat carries the token and session id; its pushed message comes with a notice link.
  QTRY_VERIFY2_WITH_TIMEOUT(cli->hasEvent([](const QJsonObject& e) {
    return isEvent(e, "heartbeat");
  }) && cli->hasEvent([](const QJsonObject& e) { return isEvent(e, "message"); }),
                            qPrintable(cli->transcript()), kEventLimitMs);

  const qint64 pid = cli->cliPid();
  QVERIFY(pid > 0);
  QCOMPARE(::kill(static_cast<pid_t>(pid), SIGINT), 0);
  QCOMPARE(cli->runToEnd(), 0);
  keepPrinted(*cli);
}

void TestSecretsAudit::reportUploadAndList() {
  for (const char* command : {"report", "upload-log", "services"}) {
    auto cli = runCli({QString::fromLatin1(command)});
    QCOMPARE(cli->runToEnd(), 0);
    keepPrinted(*cli);
  }
  QVERIFY(!lastUploadedLog().isEmpty());
}

void TestSecretsAudit::everyKindOfSecretWasIssued() {
  QSet<QString> kinds;
  for (const Secret& secret : issuedSecrets()) kinds.insert(secret.kind);
  for (const QString& kind : kIssuedKinds) {
    QVERIFY2(kinds.contains(kind), qPrintable(QStringLiteral("the demo issued no ") + kind));
  }
}

void TestSecretsAudit::nothingHoldsASecret_data() {
  QTest::addColumn<QByteArray>("content");
  const QString root = _dir.path();
  QTest::newRow("printed output") << _printed;
  QTest::newRow("uploaded log") << lastUploadedLog();

  // Files outside the client's folders that it is known to write; they must exist, or the
  // search of them proves nothing.
  const QString nodeDebug = QFileInfo(QStringLiteral(VARROWMEDE_CLI_PATH))
                                .dir()
                                .filePath(QStringLiteral("varrowmede_node_debug.log"));
  QStringList files{_traceFile, nodeDebug};
  for (const QString& file : files) {
    QVERIFY2(QFile::exists(file), qPrintable(file + QStringLiteral(" was not written")));
  }
  files.append(nodeDebug + QStringLiteral(".1"));  // the rolled part, when there is one
  QVERIFY(QFile::exists(root + QStringLiteral("/client/varrowmede.log")));
  QVERIFY(QFile::exists(root + QStringLiteral("/client/preferences.ini")));

  // The keyring folder is the protected storage: the only place the password may be.
  const QString keyrings = root + QStringLiteral("/data/keyrings/");
  QVERIFY(QFile::exists(keyrings + QStringLiteral("login.keyring")));
  for (const char* sub : {"client", "home", "data", "config", "cache", "state", "runtime", "tmp"}) {
    QDirIterator it(root + QLatin1Char('/') + QString::fromLatin1(sub),
                    QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString file = it.next();
      if (!file.startsWith(keyrings)) files.append(file);
    }
  }
  for (const QString& file : files) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) continue;
    const QString name = file.startsWith(root) ? QDir(root).relativeFilePath(file) : file;
    QTest::newRow(qPrintable(name)) << in.readAll();
  }
}

void TestSecretsAudit::nothingHoldsASecret() {
  QFETCH(QByteArray, content);
  // Names the kinds found, never the values themselves.
  QStringList found;
  for (const Secret& secret : issuedSecrets()) {
    if (content.contains(secret.value) && !found.contains(secret.kind)) found.append(secret.kind);
  }
  QVERIFY2(found.isEmpty(),
           qPrintable(QStringLiteral("holds in the clear: ") + found.join(QStringLiteral(", "))));
}

QTEST_GUILESS_MAIN(TestSecretsAudit)
#include "tst_secrets_audit.moc"
