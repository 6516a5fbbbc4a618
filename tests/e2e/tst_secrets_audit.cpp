// A whole session of varrowmede-cli against the demo service with distinctive secrets, then a
// search of everything the client printed, wrote or uploaded: no secret the service handed out,
// and not the password, may be found in the clear. The password may live only in the keyring.
#include <signal.h>
#include <sys/types.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "demo_process.h"

using e2e::CliProcess;
using e2e::isEvent;
using e2e::kEventLimitMs;

namespace {

const QString kUser = QStringLiteral("audit");
const QString kPassword = QStringLiteral("Pw-audit-7f3c9e1d");
const QString kPasswordKind = QStringLiteral("password");
// Every kind the demo records; each must have been handed out, or the search proves nothing.
const QStringList kIssuedKinds{QStringLiteral("token"), QStringLiteral("session_id"),
                               QStringLiteral("wireguard_private_key"),
                               QStringLiteral("gateway_cookie")};

struct Secret {
  QString kind;
  QByteArray value;
};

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
  void keepPrinted(CliProcess& cli) { _printed += cli.printed(); }
  QList<Secret> issuedSecrets() const;

  QTemporaryDir _dir;
  e2e::DemoSite _site;
  QString _issuedFile;
  QString _traceFile;
  QByteArray _printed;  // everything every CLI run printed, both streams
};

void TestSecretsAudit::initTestCase() {
  QVERIFY(_dir.isValid());
  e2e::requireSecretService();
  if (QTest::currentTestFailed()) return;

  const QString root = _dir.path();
  _issuedFile = root + QStringLiteral("/demo/issued-secrets.jsonl");
  _traceFile = root + QStringLiteral("/trace/engine-trace.jsonl");
  // The client's own folders, cache, state and temporary files included, apart from the demo's
  // and the test's, so that each can be searched as a whole.
  _site.start(root,
              {QStringLiteral("--account"), kUser + QLatin1Char(':') + kPassword,
               QStringLiteral("--issued-secrets"), _issuedFile,
               QStringLiteral("--heartbeat-interval"), QStringLiteral("30"),
               // A pushed message with every beat: its notice link is one more place to leak.
               QStringLiteral("--notify-every"), QStringLiteral("1"),
               QStringLiteral("--route-delay-ms"), QStringLiteral("10")},
              {QStringLiteral("cache"), QStringLiteral("state"), QStringLiteral("tmp"),
               QStringLiteral("trace")});
  if (QTest::currentTestFailed()) return;

  const auto set = [this](const char* name, const QString& value) {
    _site.environment.insert(QString::fromLatin1(name), value);
  };
  set("XDG_CACHE_HOME", root + QStringLiteral("/cache"));
  set("XDG_STATE_HOME", root + QStringLiteral("/state"));
  set("TMPDIR", root + QStringLiteral("/tmp"));
  set("VARROWMEDE_ENGINE_TRACE", _traceFile);
  // Every diagnostic line on standard error too, so that the search sees them there as well.
  set("QT_LOGGING_RULES", QStringLiteral("varrowmede.*=true"));
}

void TestSecretsAudit::cleanupTestCase() {
  _site.stop();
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
  auto cli = _site.runCli(
      {QStringLiteral("add"), _site.serviceAddress, QStringLiteral("--username"), kUser},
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
  auto cli = _site.runCli({QStringLiteral("connect"), QStringLiteral("--protocol"), protocol});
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
    auto cli = _site.runCli({QString::fromLatin1(command)});
    QCOMPARE(cli->runToEnd(), 0);
    keepPrinted(*cli);
  }
  QVERIFY(!_site.lastUploadedLog().isEmpty());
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
  QTest::newRow("uploaded log") << _site.lastUploadedLog();

  // Files the client is known to write; they must exist, or the search of them proves nothing.
  // The trace is outside the client's folders, searched below.
  const QString nodeDebug = root + QStringLiteral("/client/varrowmede_node_debug.log");
  QStringList files{_traceFile};
  for (const QString& file : {_traceFile, nodeDebug}) {
    QVERIFY2(QFile::exists(file), qPrintable(file + QStringLiteral(" was not written")));
  }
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
