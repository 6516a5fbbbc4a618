// Interrupting varrowmede-cli under load: SIGINT or SIGTERM while a connect downloads its route
// table or while heartbeats flow must end the run promptly with status 0, leave no process of it
// behind and keep the saved service readable for the next run.
#include <signal.h>
#include <sys/types.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "demo_process.h"

using e2e::CliProcess;
using e2e::DemoSite;
using e2e::isEvent;
using e2e::kEventLimitMs;

namespace {

// The interrupted run takes the tunnel down (the engine answers within about three seconds)
// and ends; anything longer means it waited for the interrupted work to finish.
constexpr int kExitLimitMs = 10000;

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

}  // namespace

class TestShutdown : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void interruptEndsCleanly_data();
  void interruptEndsCleanly();

 private:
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
  e2e::requireSecretService();
  if (QTest::currentTestFailed()) return;
  const QStringList common{QStringLiteral("--notify-every"), QStringLiteral("0"),
                           QStringLiteral("--verbose")};
  _slowRoutes.start(
      _dir.path() + QStringLiteral("/slow"),
      common + QStringList{QStringLiteral("--route-chunks"), QStringLiteral("20"),
                           QStringLiteral("--route-delay-ms"), QStringLiteral("2000"),
                           QStringLiteral("--upload-delay-ms"), QStringLiteral("60000")});
  if (QTest::currentTestFailed()) return;
  _quick.start(_dir.path() + QStringLiteral("/quick"),
               common + QStringList{QStringLiteral("--route-delay-ms"), QStringLiteral("10")});
  if (QTest::currentTestFailed()) return;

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

std::unique_ptr<CliProcess> TestShutdown::runCli(DemoSite& site, const QStringList& arguments,
                                                 const QByteArray& input) {
  // Numbered across both sites: the mark is unique to the run.
  const QString mark = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(++_runs);
  return site.runCli(arguments, input, mark);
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
  site.forgetOutput();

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
