// Closing the window while work is under way: the exit comes promptly, and the controller, the
// engine and the HTTP client are gone with it, whatever was still in flight.
#include <QQuickStyle>
#include <QThreadPool>
#include <QtTest>

#include "window_rig.h"

using Ui = WindowRig;

namespace {

// Closing never waits on the backend; taking a connected tunnel down takes a few engine polls.
constexpr int kExitLimitMs = 5000;

}  // namespace

class TstWindowShutdown : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QQuickStyle::setStyle("Material");
    // Heartbeats every 0.3 s (the fake service asks for 60 s).
    AppConfig config = AppConfig::current();
    config.heartbeatSecondMs = 5;
    AppConfig::override(config);
  }

  void closeUnderLoad_data() {
    QTest::addColumn<QString>("during");
    // A tunnel that is up or on its way up first asks whether to exit.
    QTest::addColumn<bool>("asks");
    QTest::newRow("connect, engine still connecting") << "engine connecting" << true;
    QTest::newRow("connect, route table downloading") << "route download" << true;
    QTest::newRow("log upload") << "log upload" << false;
    QTest::newRow("connected, heartbeat in flight") << "heartbeat" << true;
  }

  void closeUnderLoad() {
    QFETCH(QString, during);
    QFETCH(bool, asks);
    Ui ui(Ui::returning());
    // Each call is held open: it is still in flight when the window closes.
    test_support::ScriptedReply silent;
    silent.neverAnswer = true;
    ui.backend.routes.insert("/api/v1/vpn/heartbeat", [silent](const auto&) { return silent; });
    ui.backend.routes.insert("/api/v1/client/log/upload", [silent](const auto&) { return silent; });
    test_support::ScriptedReply slowRoutes =
        FakeBackend::envelope(QJsonObject{{"routes", QJsonArray{"10.1.0.0/16"}}});
    for (int i = 0; i < 100; ++i) slowRoutes.chunks.append(QByteArray(64, ' '));
    slowRoutes.chunks.append(slowRoutes.body);
    slowRoutes.chunkInterval = std::chrono::milliseconds(200);  // about 20 s in all
    ui.backend.routes.insert("/routes", [slowRoutes](const auto&) { return slowRoutes; });
    if (during == "route download")
      ui.backend.liInfo.insert("route_table_url", ui.backend.url() + "/routes");
    ui.signIn();
    AppController& c = ui.c();

    if (during == "engine connecting") {
      ui.simulated().knobs.connectOutcome = SimulatedEngine::ConnectOutcome::staysConnecting;
      c.startConnect();
      QTRY_COMPARE(ui.simulated().state(), QString("connecting"));
      QTRY_COMPARE(c.status(), VpnStatus::connecting);
    } else if (during == "route download") {
      c.startConnect();
      QTRY_VERIFY(c.routeDownloadProgress() > 0.0);
      QVERIFY(c.routeDownloadProgress() < 1.0);
      QCOMPARE(c.status(), VpnStatus::connecting);
    } else if (during == "log upload") {
      c.startUploadLog(QString());
      QTRY_COMPARE(ui.backend.requests("/api/v1/client/log/upload").size(), 1);
      QVERIFY(c.logUploading());
    } else {
      run(c.connect());
      QTRY_COMPARE(c.status(), VpnStatus::connected);
      QTRY_VERIFY(!ui.backend.requests("/api/v1/vpn/heartbeat").isEmpty());
    }

    const QPointer<AppController> controller(&c);
    const QPointer<SimulatedEngine> engine(&ui.simulated());
    const QPointer<ApiClient> api(ui.app->dependencies()->apiClient.get());
    QSignalSpy exit(ui.app.get(), &VpnApp::exitRequested);
    QSignalSpy engineCalls(engine.data(), &SimulatedEngine::callReceived);
    ui.window->close();
    if (asks) {
      QObject* dialog = nullptr;
      QTRY_VERIFY((dialog = ui.object("closeDialog")));
      QTRY_VERIFY(dialog->property("visible").toBool());
      QCOMPARE(exit.count(), 0);
      ui.app->answerCloseDialog("exit");
    }
    QTRY_COMPARE_WITH_TIMEOUT(exit.count(), 1, kExitLimitMs);
    QCOMPARE(exit.first().first().toInt(), 0);
    // Exiting from the dialog tells the engine to take the tunnel down first, and an attempt
    // still under way sends it nothing after that.
    if (asks) {
      QStringList calls;
      for (const QVariantList& call : std::as_const(engineCalls))
        calls.append(call.first().toString());
      QVERIFY2(calls.contains("disconnect"), qPrintable(calls.join(' ')));
      QVERIFY2(!calls.mid(calls.lastIndexOf("disconnect")).contains("connect"),
               qPrintable(calls.join(' ')));
    }

    QVERIFY(!ui.app->controller());
    QVERIFY(!ui.app->dependencies());
    QVERIFY(controller.isNull());
    QVERIFY(engine.isNull());
    QVERIFY(api.isNull());
    QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 0, 2000);
    // What was cut short may still resume: it must find nothing of the released objects.
    QTest::qWait(500);
    QCOMPARE(exit.count(), 1);
  }
};

QTEST_MAIN(TstWindowShutdown)
#include "tst_window_shutdown.moc"
