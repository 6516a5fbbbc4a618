// What the front ends learn of the engine service before they offer to connect, and how they
// notice it starting and stopping: against a real engine host on a socket of the test's own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "core/services/engine_service_watch.h"
#include "engine/engine_host.h"
#include "engine/simulated_engine.h"
#include "test_util.h"

Q_DECLARE_METATYPE(EngineServiceState)

class TstEngineServiceWatch : public QObject {
  Q_OBJECT

 private slots:
  // Only an answer is "running"; a service that closes on its client (one outside its group)
  // refuses.
  void probe_data() {
    QTest::addColumn<QString>("socket");  // none, stale, serving or full
    QTest::addColumn<EngineServiceState>("expected");
    QTest::newRow("no socket") << "none" << EngineServiceState::notRunning;
    QTest::newRow("socket left by a dead service") << "stale" << EngineServiceState::notRunning;
    QTest::newRow("service answers") << "serving" << EngineServiceState::running;
    QTest::newRow("service turns the client away") << "full" << EngineServiceState::refused;
  }

  void probe() {
    QFETCH(QString, socket);
    QFETCH(EngineServiceState, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath("engine.sock");
    SimulatedEngine engine;
    // "full": a host that takes no client of this user closes on it at once, as it does for a
    // user outside its group.
    EngineHost::AccessPolicy policy;
    if (socket == "full") policy.maxPerUser = 0;
    EngineHost host(&engine, policy);
    if (socket == "stale") {
      // Bound and never listened on: what a killed service leaves behind.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const QByteArray bytes = QFile::encodeName(path);
      memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
      QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
      QVERIFY(QFile::exists(path));
    } else if (socket != "none") {
      QVERIFY(host.listen(path));
    }
    QCOMPARE(run(probeEngineService(path)), expected);
  }

  // The service coming and going is noticed by its socket's folder alone, also when that folder
  // only comes with the service (systemd makes it as the service starts).
  void watchFollowsTheService_data() {
    QTest::addColumn<QString>("folder");  // the socket's, below the test's own
    QTest::newRow("folder there") << ".";
    QTest::newRow("folder made with the service") << "run/varrowmede";
  }

  void watchFollowsTheService() {
    QFETCH(QString, folder);
    QTemporaryDir dir;
    const QString path = QDir(dir.filePath(folder)).filePath("engine.sock");
    EngineServiceWatch watch(path);
    run(watch.check());
    QCOMPARE(watch.state(), EngineServiceState::notRunning);
    QVERIFY(!watch.polling());  // the folder above tells
    QSignalSpy changes(&watch, &EngineServiceWatch::changed);

    QVERIFY(QDir(dir.path()).mkpath(folder));
    SimulatedEngine engine;
    auto service = std::make_unique<EngineHost>(&engine);
    QVERIFY(service->listen(path));
    QTRY_COMPARE(watch.state(), EngineServiceState::running);
    service.reset();
    QTRY_COMPARE(watch.state(), EngineServiceState::notRunning);
    QCOMPARE(changes.size(), 2);
  }
};

QTEST_GUILESS_MAIN(TstEngineServiceWatch)
#include "tst_engine_service_watch.moc"
