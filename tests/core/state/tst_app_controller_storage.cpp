/*
 * Starts an AppController on in-memory or file-backed stores and checks what it restores, what it
 * writes back and how it behaves when storage fails. A test seeds the stores, builds the
 * controller through makeController, which waits for the asynchronous load, and then compares the
 * getters, the raw stored values and the captured log. The controller is given raw pointers, so
 * the stores are declared before it and destroyed after it. Steps without a public entry, such as
 * saving the list, go through AppControllerTestAccess. The last test adds a VPN service on a
 * simulated engine to follow status events up to and after dispose.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "core/services/platform_vpn_service.h"
#include "core/state/app_controller.h"
#include "engine/in_process_transport.h"
#include "engine/simulated_engine.h"
#include "poll_timing.h"
#include "support/app_controller_test_access.h"
#include "test_util.h"

namespace {

const QString kSavedKey = QStringLiteral("saved_services");
const QString kUnreadableKey = QStringLiteral("saved_services_unreadable");

// Entry a has a date and the active mark, entry b has a null date and is inactive, so one list
// covers both forms of each field.
const QString kTwoEntries =
    QStringLiteral(R"([{"id":"a","liUrl":"one.example","username":"u1","serverName":"One",)"
                   R"("lastConnected":"2024-05-01T10:00:00.000","isActive":true},)"
                   R"({"id":"b","liUrl":"two.example","username":"u2","serverName":"Two",)"
                   R"("lastConnected":null,"isActive":false}])");

// Returns a controller whose initial load has been given time to finish. The caller keeps
// ownership of the stores and of the VPN service, and all of them must outlive the result.
std::unique_ptr<AppController> makeController(PreferencesStore* prefs, SecureStore* secure,
                                              VpnService* vpn = nullptr) {
  auto controller = std::make_unique<AppController>(nullptr, vpn, prefs, secure);
  // The load may already be over when the constructor returns. Its signal would then be gone, and
  // the spy would sit out the full two seconds, so the flag is checked first.
  if (!controller->loaded()) {
    QSignalSpy spy(controller.get(), &AppController::loadFinished);
    spy.wait(2000);
  }
  return controller;
}

}  // namespace

class TstAppControllerStorage : public QObject {
  Q_OBJECT

 private slots:
  void initialState() {
    MemoryPreferencesStore prefs;
    MemorySecureStore secure;
    auto c = makeController(&prefs, &secure);
    QVERIFY(!c->loggedIn());
    QCOMPARE(c->status(), VpnStatus::disconnected);
    QCOMPARE(c->selectedProtocol(), VpnProtocol::autoSelect);
    QCOMPARE(c->locale(), AppLocale::zh);
    QVERIFY(c->services().isEmpty());
    QCOMPARE(c->splitRoutingEnabled(), true);
    QCOMPARE(c->allowLocalNetwork(), true);
    QCOMPARE(c->externalControlEnabled(), false);
    QVERIFY(!c->lastError());
    // Falling back to the initial values must not write them to the store.
    QCOMPARE(prefs.writeCount, 0);
  }

  void loadsStoredList_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("count");
    QTest::newRow("no key") << QVariant() << 0;
    QTest::newRow("empty text") << QVariant(QString()) << 0;
    QTest::newRow("two entries") << QVariant(kTwoEntries) << 2;
    QTest::newRow("entry without date or active mark")
        << QVariant(QString(R"([{"id":"x","liUrl":"l","username":"u","serverName":"s"}])")) << 1;
  }
  void loadsStoredList() {
    QFETCH(QVariant, stored);
    QFETCH(int, count);
    MemoryPreferencesStore prefs;
    // An invalid QVariant stands for a key that is not there at all. The "empty text" row is a
    // valid variant holding a string, so its key is inserted.
    if (stored.isValid()) prefs.values.insert(kSavedKey, stored);
    MemorySecureStore secure;
    LogCapture log;
    auto c = makeController(&prefs, &secure);
    QCOMPARE(c->services().size(), count);
    // A missing key and an empty text both count as an empty list, not as a failed load.
    QCOMPARE(log.count("loadServices failed"), 0);
    if (count == 2) {
      QCOMPARE(c->services()[0].id, QString("a"));
      QVERIFY(c->services()[0].isActive);
      QVERIFY(c->services()[0].lastConnected);
      QVERIFY(!c->services()[1].lastConnected);
    }
    if (QTest::currentDataTag() == QByteArray("entry without date or active mark")) {
      QVERIFY(!c->services()[0].isActive);
      QVERIFY(!c->services()[0].lastConnected);
    }
    // Nothing is written while loading a readable list.
    QCOMPARE(prefs.writeCount, 0);
  }

  // A list that fails part-way keeps the entries read so far and the stored text, so saving the
  // shortened list afterwards loses nothing.
  void unreadableListIsKeptAside_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("kept");
    // Reading goes in order and stops at the first bad element: a is kept, the numeric id fails,
    // and c is not reached although it is well formed. One entry is kept, not two.
    QTest::newRow("second id is a number")
        << QString(R"([{"id":"a","liUrl":"l","username":"u"},{"id":7},{"id":"c"}])") << 1;
    QTest::newRow("element not an object") << QString(R"([{"id":"a"},"oops"])") << 1;
    // The array is never closed, so the text does not parse at all and not even the entry visible
    // in it can be kept.
    QTest::newRow("not JSON") << QString("[{\"id\":\"a\"") << 0;
    QTest::newRow("not a list") << QString(R"({"id":"a"})") << 0;
  }
  void unreadableListIsKeptAside() {
    QFETCH(QString, stored);
    QFETCH(int, kept);
    MemoryPreferencesStore prefs;
    prefs.values.insert(kSavedKey, stored);
    MemorySecureStore secure;
    LogCapture log;
    auto c = makeController(&prefs, &secure);
    QCOMPARE(c->services().size(), kept);
    QCOMPARE(log.count("loadServices failed: "), 1);
    QCOMPARE(log.count("loadServices: the unreadable saved list was kept"), 1);

    // The save puts the shortened list under the main key, which is the moment when the original
    // text would be lost if it had not been kept under the other key.
    run(AppControllerTestAccess::of(*c)._saveServices());
    // The side key holds a JSON array of strings, one for each kept text. Storing the text as a
    // string lets even input that is not JSON survive unchanged.
    const QJsonArray unreadable =
        QJsonDocument::fromJson(prefs.values.value(kUnreadableKey).toString().toUtf8()).array();
    QCOMPARE(unreadable, QJsonArray{stored});

    // A second failing start with the same text does not pile up copies.
    prefs.values.insert(kSavedKey, stored);
    // The new controller meets the same bad text with a copy already kept. The array must still
    // have one element, so a text that is already in it is not appended again.
    auto again = makeController(&prefs, &secure);
    QCOMPARE(
        QJsonDocument::fromJson(prefs.values.value(kUnreadableKey).toString().toUtf8()).array(),
        QJsonArray{stored});
  }

  // When the side copy cannot be written, the main key holds the only copy of the text. Saving the
  // shortened list, here just entry a, would destroy it, so the save has to fail and leave the key
  // alone.
  void listIsNotOverwrittenWhenItCannotBeKeptAside() {
    MemoryPreferencesStore prefs;
    const QString stored = R"([{"id":"a"},{"id":1}])";
    prefs.values.insert(kSavedKey, stored);
    prefs.failingKeys.insert(kUnreadableKey);
    MemorySecureStore secure;
    LogCapture log;
    auto c = makeController(&prefs, &secure);
    run(AppControllerTestAccess::of(*c)._saveServices());
    QCOMPARE(prefs.values.value(kSavedKey).toString(), stored);
    QCOMPARE(log.count("saveServices failed: "), 1);
  }

  // Storage trouble is reported in the log only: lastError stays empty and the controller goes on
  // with the values it has in memory.
  void storageFailuresAreLoggedOnly() {
    MemoryPreferencesStore prefs;
    // The stored false differs from the initial true, so the comparison below can tell a failed
    // read from a successful one.
    prefs.values.insert("split_routing_enabled", false);
    prefs.failReads = true;
    MemorySecureStore secure;
    LogCapture log;
    auto c = makeController(&prefs, &secure);
    QCOMPARE(log.count("loadServices failed: "), 1);
    QCOMPARE(log.count("loadToggles failed: "), 1);
    QCOMPARE(c->splitRoutingEnabled(), true);  // initial value, not the stored one
    QVERIFY(!c->lastError());

    AppControllerTestAccess::of(*c)._setServices(
        {ServiceEntry{"id", "l", "u", "", std::nullopt, true}});
    // The failed writes must not roll back memory: the list keeps its entry and the external
    // control switch keeps its new value.
    prefs.failWrites = true;
    run(AppControllerTestAccess::of(*c)._saveServices());
    QCOMPARE(log.count("saveServices failed: "), 1);
    QCOMPARE(c->services().size(), 1);

    run(c->setExternalControlEnabled(true));
    QCOMPARE(log.count("saveExternalControl failed: "), 1);
    QCOMPARE(c->externalControlEnabled(), true);
  }

  void toggles_data() {
    QTest::addColumn<QVariant>("split");
    QTest::addColumn<QVariant>("external");
    QTest::addColumn<QVariant>("allowLan");
    QTest::addColumn<bool>("splitExpected");
    QTest::addColumn<bool>("externalExpected");
    QTest::addColumn<bool>("allowLanExpected");
    QTest::newRow("absent") << QVariant() << QVariant() << QVariant() << true << false << true;
    QTest::newRow("booleans") << QVariant(false) << QVariant(true) << QVariant(false) << false
                              << true << false;
    // A settings file can give booleans back as text. "false" must then turn the switch off, not
    // count as true for being a non-empty string.
    QTest::newRow("texts read back from a file")
        << QVariant("false") << QVariant("true") << QVariant("false") << false << true << false;
  }
  void toggles() {
    QFETCH(QVariant, split);
    QFETCH(QVariant, external);
    QFETCH(QVariant, allowLan);
    QFETCH(bool, splitExpected);
    QFETCH(bool, externalExpected);
    QFETCH(bool, allowLanExpected);
    MemoryPreferencesStore prefs;
    if (split.isValid()) prefs.values.insert("split_routing_enabled", split);
    if (external.isValid()) prefs.values.insert("external_control_enabled", external);
    if (allowLan.isValid()) prefs.values.insert("allow_local_network", allowLan);
    MemorySecureStore secure;
    auto c = makeController(&prefs, &secure);
    QCOMPARE(c->splitRoutingEnabled(), splitExpected);
    QCOMPARE(c->externalControlEnabled(), externalExpected);
    QCOMPARE(c->allowLocalNetwork(), allowLanExpected);
  }

  // Its own signal only when the value moves; the preference is written each time.
  void setAllowLocalNetworkSignalsChangesAndStores() {
    MemoryPreferencesStore prefs;
    MemorySecureStore secure;
    auto c = makeController(&prefs, &secure);
    QSignalSpy moved(c.get(), &AppController::allowLocalNetworkChanged);
    // Allowing the local network is the initial value, so this call moves nothing and must stay
    // silent.
    run(c->setAllowLocalNetwork(true));
    QCOMPARE(moved.count(), 0);
    run(c->setAllowLocalNetwork(false));
    QCOMPARE(moved.count(), 1);
    QCOMPARE(c->allowLocalNetwork(), false);
    QCOMPARE(prefs.values.value("allow_local_network").toBool(), false);
  }

  void setExternalControlNotifiesThenStores() {
    MemoryPreferencesStore prefs;
    MemorySecureStore secure;
    auto c = makeController(&prefs, &secure);
    QSignalSpy changed(c.get(), &AppController::changed);
    run(c->setExternalControlEnabled(true));
    // The switch starts off, so turning it on is one real change and gives one notification.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(prefs.values.value("external_control_enabled").toBool(), true);
  }

  // Through the real file store: a second run reads what the first saved.
  void survivesRestartInSettingsFile() {
    QTemporaryDir dir;
    MemorySecureStore secure;
    {
      // The inner scope destroys the first controller and then its store before the same directory
      // is opened again, so the second run sees only what reached the file.
      SettingsPreferencesStore prefs(dir.path());
      auto c = makeController(&prefs, &secure);
      AppControllerTestAccess::of(*c)._setServices(
          {ServiceEntry{"a", "one.example", "u1", "One", LocalDateTime::now(), true},
           ServiceEntry{"b", "two.example", "u2", "", std::nullopt, false}});
      run(AppControllerTestAccess::of(*c)._saveServices());
      run(c->setExternalControlEnabled(true));
      // This value goes straight to the store under its key, past the controller, so it is the
      // load of the second run that has to pick it up.
      run(prefs.write(storage_keys::splitRoutingEnabled, false));
      run(c->setAllowLocalNetwork(false));
    }
    SettingsPreferencesStore prefs(dir.path());
    auto c = makeController(&prefs, &secure);
    QCOMPARE(c->services().size(), 2);
    QCOMPARE(c->services()[0].id, QString("a"));
    QVERIFY(c->services()[0].lastConnected);
    QCOMPARE(c->externalControlEnabled(), true);
    QCOMPARE(c->splitRoutingEnabled(), false);
    QCOMPARE(c->allowLocalNetwork(), false);
  }

  // The controller comes last in the declarations, so it is destroyed before the service, the
  // stores and the engine it depends on.
  void followsEngineStatusUntilDisposed() {
    SimulatedEngine engine;
    auto channel = std::make_unique<MethodChannel>(MethodChannel::kVpnChannelName,
                                                   std::make_unique<InProcessTransport>(&engine));
    MemorySecureStore secure;
    PlatformVpnService vpn(
        std::move(channel), &secure,
        pollTiming(std::chrono::milliseconds(20), std::chrono::milliseconds(200)));
    MemoryPreferencesStore prefs;
    auto c = makeController(&prefs, &secure, &vpn);
    engine.forceState("connected");
    QTRY_COMPARE(c->status(), VpnStatus::connected);

    c->dispose();
    // The spy is created after dispose, so a signal sent by dispose itself would not be counted.
    QSignalSpy changed(c.get(), &AppController::changed);
    engine.forceState("disconnecting");
    // Waiting until the service has seen the new state gives the event its chance to reach the
    // controller. Without this wait, the unchanged status below could just mean that the event was
    // still on its way.
    QTRY_COMPARE(vpn.lastStatus(), std::optional<VpnStatus>(VpnStatus::disconnecting));
    QCOMPARE(c->status(), VpnStatus::connected);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(engine.state(), QString("disconnecting"));  // the tunnel is left to the engine
  }
};

// The tests need an event loop but no windows, so a QCoreApplication is enough. The moc output is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstAppControllerStorage)
#include "tst_app_controller_storage.moc"
