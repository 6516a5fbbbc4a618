// Desktop notifications against a fake notification service on a private session bus made for
// the test: what each event shows, and that nothing else is sent.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QtTest>

#include "app/desktop_notifier.h"
#include "controller_rig.h"
#include "core/i18n/app_strings.h"
#include "private_session_bus.h"
#include "support/app_controller_test_access.h"
#include "test_util.h"

namespace {

// org.freedesktop.Notifications, recording each call.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // Only the texts the tests compare are kept; the other arguments of a call are dropped.
  struct Shown {
    QString appName;
    QString summary;
    QString body;
  };
  // In order of arrival and never cleared, so the notices of one test are still here when the next
  // one starts.
  QList<Shown> shown;

 public slots:
  // The slot's name and parameter types are its D-Bus signature, susssasa{sv}i. Change a type and
  // the call no longer matches, so nothing is recorded and the waits below time out.
  uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    Q_UNUSED(replacesId);
    Q_UNUSED(icon);
    Q_UNUSED(actions);
    Q_UNUSED(hints);
    Q_UNUSED(timeout);
    shown.append({appName, summary, body});
    // The size after the append serves as the notice's id: 1 for the first call, 2 for the second,
    // never 0.
    return uint(shown.size());
  }
};

}  // namespace

class TstDesktopNotifier : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "no private bus");
    // A connection under its own name, apart from the process's default one; cleanupTestCase needs
    // the same name to close it.
    _bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
        QDBusConnection::SessionBus, QStringLiteral("fake-notifications")));
    QVERIFY(_bus->isConnected());
    // The object goes up before the name is claimed, so whoever sees the name on the bus finds the
    // object behind it.
    QVERIFY(_bus->registerObject("/org/freedesktop/Notifications", &_service,
                                 QDBusConnection::ExportAllSlots));
    QVERIFY(_bus->registerService("org.freedesktop.Notifications"));
  }

  void cleanupTestCase() {
    // The handle goes first: Qt keeps a named connection open as long as a QDBusConnection still
    // refers to it.
    _bus.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
  }

  void eachEventShowsOnce() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    const AppStrings& zh = AppStrings::forLocale(AppLocale::zh);
    // Declared after the rig, so it is destroyed before the controller it points to.
    DesktopNotifier notifier(&c, [&zh](const QString& key) { return zh.value(key); });
    run(c.login(backend.url(), "alice", "alice-pw"));

    run(c.connect());
    // Counts and indexes are absolute here, which holds only while this test runs first on the
    // empty list.
    QTRY_COMPARE(_service.shown.size(), 1);
    QCOMPARE(_service.shown[0].appName, zh.value("app_title"));
    QCOMPARE(_service.shown[0].summary, zh.value("notify_connected"));
    QVERIFY(_service.shown[0].body.startsWith("Demo Service"));

    AppControllerTestAccess::of(c)._setMessages(
        {PushMessage{"m1", QString("maintenance tonight"), std::nullopt, false, {}}});
    c.notifyListeners();
    QTRY_COMPARE(_service.shown.size(), 2);
    QCOMPARE(_service.shown[1].summary, zh.value("notify_message"));
    QCOMPARE(_service.shown[1].body, QString("maintenance tonight"));
    // A second notice for m1 would land at index 2, where the summary of the lost connection is
    // checked below.
    c.notifyListeners();  // the same message again: nothing new

    rig.engine.forceState("error", "tunnel dropped");
    QTRY_COMPARE(_service.shown.size(), 3);
    QCOMPARE(_service.shown[2].summary, zh.value("notify_connection_lost"));

    // The user's own disconnect is no news; nothing carries the session's secrets.
    run(c.connect());
    QTRY_COMPARE(_service.shown.size(), 4);
    run(c.disconnect());
    QTRY_COMPARE(c.status(), VpnStatus::disconnected);
    // That nothing comes cannot be polled for, as the count is right from the start; the pause
    // gives a stray call time to arrive.
    QTest::qWait(200);
    QCOMPARE(_service.shown.size(), 4);
    for (const auto& shown : std::as_const(_service.shown)) {
      QVERIFY(!shown.body.contains("tok-alice") && !shown.body.contains("sess-alice"));
      QVERIFY(!shown.body.contains("alice-pw"));
    }
  }

  // A blocked loss is told once, in the client's own words; the user's Disconnect that lifts the
  // block is no news.
  void blockedLossIsToldOnce() {
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    const AppStrings& zh = AppStrings::forLocale(AppLocale::zh);
    DesktopNotifier notifier(&c, [&zh](const QString& key) { return zh.value(key); });
    run(c.login(backend.url(), "alice", "alice-pw"));
    AppControllerTestAccess::of(c)._setSplitRoutingEnabled(false);
    // The service still holds the notices of the test before, so this one counts from what it
    // finds.
    const qsizetype before = _service.shown.size();
    run(c.connect());
    QTRY_COMPARE(_service.shown.size(), before + 1);

    rig.engine.loseTunnel("the server went silent");
    QTRY_COMPARE(_service.shown.size(), before + 2);
    QCOMPARE(_service.shown.last().summary, zh.value("notify_connection_lost"));
    // The body is the translated text, not the engine's "the server went silent".
    QCOMPARE(_service.shown.last().body, zh.value("connect_traffic_blocked"));

    run(c.disconnect());
    QTRY_COMPARE(c.status(), VpnStatus::disconnected);
    // The next notice comes right after the loss's: nothing was sent between them.
    AppControllerTestAccess::of(c)._setMessages(
        {PushMessage{"m9", QString("after the block"), std::nullopt, false, {}}});
    c.notifyListeners();
    QTRY_COMPARE(_service.shown.size(), before + 3);
    QCOMPARE(_service.shown.last().body, QString("after the block"));
  }

 private:
  FakeNotifications _service;
  std::unique_ptr<QDBusConnection> _bus;
};

// Written out in place of a QTEST macro so that the bus is up before the application object and
// the tests exist, and goes down after both.
int main(int argc, char** argv) {
  const PrivateSessionBus bus;
  QCoreApplication app(argc, argv);
  TstDesktopNotifier tests;
  return QTest::qExec(&tests, argc, argv);
}

#include "tst_desktop_notifier.moc"
