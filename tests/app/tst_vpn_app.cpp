/*
 * Runs a VpnApp with its QML window over preference and secret stores kept in memory. A test loads
 * the window, then calls start(), whose work goes on in the event loop, and closing the window
 * must raise one exit request with code 0.
 */
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

#include "app/application.h"
#include "app/vpn_app.h"
#include "test_util.h"

namespace {

AppDependencies::Options memoryOptions() {
  AppDependencies::Options options;
  options.preferences = std::make_unique<MemoryPreferencesStore>();
  options.secureStore = std::make_unique<MemorySecureStore>();
  return options;
}

// Members are destroyed in reverse order: the engine, which owns the QML window, goes before the
// app that the window uses.
struct Window {
  VpnApp app{memoryOptions};
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;

  void load() {
    window = loadWindow(engine, app);
    QVERIFY(window);
    app.setWindow(window);
  }
};

}  // namespace

class TstVpnApp : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QQuickStyle::setStyle("Material"); }

  void showsLoadingThenTheTutorial() {
    Window w;
    w.load();
    QCOMPARE(w.window->title(), QString("Varrowmede client"));
    QVERIFY(w.window->findChild<QQuickItem*>("loadingIndicator"));
    QCOMPARE(w.app.screen(), QString("loading"));
    w.app.start();
    QTRY_COMPARE(w.app.screen(), QString("tutorial"));
    QTRY_VERIFY(w.window->findChild<QQuickItem*>("tutorial"));
    QTRY_VERIFY(!w.window->findChild<QQuickItem*>("loadingIndicator"));
  }

  void closingWhileLoadingExitsWithZero() {
    Window w;
    w.load();
    QSignalSpy exit(&w.app, &VpnApp::exitRequested);
    w.app.start();
    w.window->close();
    // Nothing waits here: close() must have raised the signal by the time it returns.
    QCOMPARE(exit.count(), 1);
    QCOMPARE(exit.first().first().toInt(), 0);
    QVERIFY(!w.app.controller());
    QTest::qWait(50);  // the start that was under way ends quietly
    QVERIFY(!w.app.controller());
  }

  void closingAfterStartReleasesEverything() {
    Window w;
    w.load();
    w.app.start();
    QTRY_VERIFY(w.app.controller());
    // A QPointer turns null when its object is deleted, so the check after close() shows that the
    // controller is really gone, not just let go by the app.
    QPointer<AppController> controller = w.app.controller();
    QSignalSpy exit(&w.app, &VpnApp::exitRequested);
    w.window->close();
    QCOMPARE(exit.count(), 1);
    QCOMPARE(exit.first().first().toInt(), 0);
    QVERIFY(!controller);
    QVERIFY(!w.app.dependencies());
  }
};

QTEST_MAIN(TstVpnApp)
#include "tst_vpn_app.moc"
