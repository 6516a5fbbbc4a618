// varrowmede-cli under "auto" (the default) and "system": the commands that need the engine say
// that the engine service is not running, and what to do, instead of driving another engine or
// failing on a call; the commands that need no engine do not ask for it. The service is a real
// engine host over the simulated engine, on a socket of the test's own.
#include <grp.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "core/i18n/app_strings.h"
#include "engine/engine_host.h"
#include "engine/simulated_engine.h"
#include "support/built_path.h"

namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

class TstCliEngineService : public QObject {
  Q_OBJECT

 private slots:
  void commandsThatNeedTheService_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("setting");  // VARROWMEDE_ENGINE; empty: not set
    QTest::addColumn<QString>("service");  // none, serving, or refusing this user
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("saysNotRunning");
    const QStringList connect{"connect"};
    const QStringList status{"status"};
    QTest::newRow("connect") << connect << ""
                             << "none" << 1 << true;
    QTest::newRow("connect, system, English") << QStringList{"--lang", "en", "connect"} << "system"
                                              << "none" << 1 << true;
    QTest::newRow("connect, JSON") << QStringList{"--json", "connect"} << "auto"
                                   << "none" << 1 << true;
    QTest::newRow("status") << status << ""
                            << "none" << 1 << true;
    QTest::newRow("status, user outside the service's group") << status << ""
                                                              << "refusing" << 1 << true;
    QTest::newRow("status with the service") << status << ""
                                             << "serving" << 0 << false;
    QTest::newRow("services need no engine") << QStringList{"services"} << ""
                                             << "none" << 0 << false;
  }

  void commandsThatNeedTheService() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, setting);
    QFETCH(QString, service);
    QFETCH(int, exitCode);
    QFETCH(bool, saysNotRunning);
    const bool asNobody = service == "refusing";
    if (asNobody && ::geteuid() != 0) QSKIP("running the CLI as another user needs root");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString socket = dir.filePath("engine.sock");
    const QString home = dir.filePath("home");
    QVERIFY(QDir().mkpath(home));
    if (asNobody) {
      // The socket's folder open to all, as the service's own is; the client's home its own.
      QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner | QFile::ReadOther |
                                                    QFile::ExeOther));
      QCOMPARE(::chown(QFile::encodeName(home).constData(), kNobody, kNobody), 0);
    }
    SimulatedEngine engine;
    EngineHost::AccessPolicy policy;
    if (asNobody) {
      // Serves root and the members of a group nobody is in.
      policy.who = EngineHost::AccessPolicy::Who::group;
      policy.groupId = 54321;
    }
    EngineHost host(&engine, policy);
    if (service != "none") QVERIFY2(host.listen(socket), qPrintable(host.errorString()));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("VARROWMEDE_ENGINE");
    if (!setting.isEmpty()) environment.insert("VARROWMEDE_ENGINE", setting);
    environment.insert("VARROWMEDE_ENGINE_SOCKET", socket);
    environment.insert("HOME", home);
    environment.insert("XDG_CONFIG_HOME", home + "/config");
    environment.insert("VARROWMEDE_CONFIG_DIR", home + "/client");
    // No keyring to reach, and none started on the way.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-bus"));
    QProcess cli;
    cli.setProcessEnvironment(environment);
    cli.setWorkingDirectory(home);
    if (asNobody) {
      cli.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
          ::_exit(121);
      });
    }
    cli.start(builtPath(VARROWMEDE_CLI_PATH), arguments);
    QVERIFY(cli.waitForStarted());
    cli.closeWriteChannel();
    // The host in this process answers while the CLI runs.
    QTRY_VERIFY_WITH_TIMEOUT(cli.state() == QProcess::NotRunning, 30000);
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    const QString transcript = out + "\nstderr:\n" + err;
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QVERIFY2(cli.exitCode() == exitCode, qPrintable(transcript));

    const bool english = arguments.contains("en");
    const AppStrings& strings = AppStrings::forLocale(english ? AppLocale::en : AppLocale::zh);
    const QString line = strings.engineNotRunning();
    if (arguments.contains("--json")) {
      const QJsonObject event = QJsonDocument::fromJson(out.trimmed().toUtf8()).object();
      QCOMPARE(event.value("event").toString(), QString("error"));
      QCOMPARE(event.value("message").toString(), line);
    } else if (saysNotRunning) {
      QCOMPARE(err.trimmed(), strings.errorPrefix() + ": " + line);
    } else {
      QVERIFY2(!transcript.contains(line), qPrintable(transcript));
    }
    // Nothing stood in for the service.
    QVERIFY2(!transcript.contains(strings.cliSimulatedEngine()), qPrintable(transcript));
    QCOMPARE(engine.methodsCalled().contains("getStatistics"), service == "serving");
  }
};

QTEST_GUILESS_MAIN(TstCliEngineService)
#include "tst_cli_engine_service.moc"
