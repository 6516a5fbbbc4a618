// The window, offscreen, against the demo service: a new user signs in through the wizard and
// sees the service's page, served over TLS under the demo's own root.
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "app/vpn_app.h"
#include "support/built_path.h"
#include "webview/service_web_view_state.h"
#include "webview/web_engine_setup.h"

// Runs the application's real QML window against a demo service started as a child process. The
// service's printed lines supply the backend address, the service address and the CA file, and
// initTestCase puts the backend and CA file into the configuration before the test builds VpnApp.
// The test then types its way from the wizard to the home screen and waits for the embedded
// service page. Output keeps collecting in `_output` meanwhile, so a line printed during sign-in
// can be checked too.
class TstWindowDemo : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QQuickStyle::setStyle("Material");
    _demo.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&_demo, &QProcess::readyRead, this, [this] { _output += _demo.readAll(); });
    // Port 0 leaves the choice of port open, so the addresses have to be read back from the
    // output.
    _demo.start(builtPath(VARROWMEDE_DEMO_PATH),
                {"--backend-port", "0", "--gateway-port", "0", "--doh-port", "0", "--pages-port",
                 "0", "--data-dir", _dir.path()});
    QVERIFY(_demo.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(_output.contains("demo-service: ready"), 15000);
    // A copy taken after the ready line; fields printed later would be missed.
    const QString text = QString::fromUtf8(_output);
    // Without a match captured(1) is empty, which the last check of this method catches for the
    // backend.
    const auto field = [&text](const char* name) {
      return QRegularExpression(QStringLiteral("demo-service: %1 (\\S+)").arg(QLatin1String(name)))
          .match(text)
          .captured(1);
    };
    _backend = field("backend");
    _address = QRegularExpression("demo-service: service address (\\S+)").match(text).captured(1);
    AppConfig config = AppConfig::current();
    config.backendUrl = _backend;
    config.extraCaFile = field("ca");
    config.probeHost = "localhost";
    config.configDir = _dir.path() + "/client";
    AppConfig::override(config);
    QVERIFY(!_backend.isEmpty() && !_address.isEmpty());
  }

  void cleanupTestCase() {
    if (_demo.state() == QProcess::NotRunning) return;
    _demo.terminate();
    if (!_demo.waitForFinished(5000)) _demo.kill();
  }

  void signsInThroughTheWizard() {
    // In-memory stores keep the run independent of settings and secrets saved on the machine.
    VpnApp app([] {
      AppDependencies::Options options;
      options.preferences = std::make_unique<MemoryPreferencesStore>();
      static_cast<MemoryPreferencesStore&>(*options.preferences).values = {
          {"tutorial_seen", true}, {"external_control_prompted", true}};
      options.secureStore = std::make_unique<MemorySecureStore>();
      return options;
    });
    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty("vpnApp", &app);
    engine.load(QUrl("qrc:/qml/Main.qml"));
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    QVERIFY(window);
    app.setWindow(window);
    app.start();
    QTRY_COMPARE(app.screen(), QString("wizard"));

    // Typed as a person would: focus each field and type.
    const auto type = [window](const char* name, const QString& text) {
      auto* input = window->findChild<QQuickItem*>(name);
      QVERIFY(input);
      input->forceActiveFocus();
      // toLatin1() limits this to Latin-1 text; other characters would become 0.
      for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
    };
    QTRY_VERIFY(window->findChild<QQuickItem*>("addressFieldInput"));
    type("addressFieldInput", _address);
    type("usernameFieldInput", "demo");
    type("passwordFieldInput", "demo-pass");
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(app.screen(), QString("home"), 15000);
    AppController* controller = app.controller();
    QVERIFY(controller->loggedIn());
    QTRY_COMPARE(controller->services().size(), 1);  // saved just after the session is set
    QVERIFY(controller->liInfo() && !controller->liInfo()->nodes.isEmpty());
    QVERIFY(_output.contains("demo signed in"));

    // The Connect page's service page: the web engine trusts the demo's root as the HTTP client
    // does.
    ServiceWebViewState* page = nullptr;
    // The lookup is repeated on each try, because the page object may not exist yet right after
    // sign-in.
    QTRY_VERIFY_WITH_TIMEOUT(
        (page = window->findChild<ServiceWebViewState*>("serviceWebViewState")), 10000);
    // Waiting for either outcome ends the wait early on a failed load, and the next check then
    // reports the failure kind.
    QTRY_VERIFY_WITH_TIMEOUT(page->ready() || page->failed(), 20000);
    QVERIFY2(page->ready(), qPrintable(page->failureKind()));
  }

 private:
  QTemporaryDir _dir;
  QProcess _demo;
  QByteArray _output;
  QString _backend;
  QString _address;
};

int main(int argc, char** argv) {
  // The web engine's sandbox cannot run as root in CI containers.
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // Has to come before the application object is constructed.
  prepareWebEngine();
  QGuiApplication app(argc, argv);
  TstWindowDemo tests;
  return QTest::qExec(&tests, argc, argv);
}
#include "tst_window_demo.moc"
