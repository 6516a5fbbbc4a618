// The connect at start that follows an automatic sign-in, which only a front end that can connect
// asks for, over controllers started one after another on the same preferences file.
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "controller_rig.h"
#include "core/common/errors.h"
#include "test_util.h"

namespace {

QJsonObject nodeJson(int id, const QString& name, const QString& protocol) {
  return QJsonObject{{"id", id},
                     {"name", name},
                     {"url", name.toLower() + ".example.com"},
                     {"protocol", protocol},
                     {"port", 443},
                     {"public_key", "server-public-key"}};
}

// The backend's nodes: by name, each over its own address.
void offerNodes(FakeBackend& backend, const QStringList& names) {
  QJsonArray nodes;
  for (const QString& name : names) {
    const QString protocol = name == "Tokyo" ? "wireguard" : name == "Osaka" ? "auto" : "ssl";
    nodes.append(nodeJson(int(nodes.size()) + 1, name, protocol));
  }
  backend.liInfo.insert("nodes", nodes);
  backend.networkConfig.insert("nodes", nodes);
}

// Controllers one after another over one preferences file, as runs of the program are.
class Runs {
 public:
  Runs() : rig(backend, false) {}

  // A new controller over the same file; `gate` is what the front end says about connecting.
  AppController& start(std::function<bool()> gate = {}) {
    rig.controller.reset();
    prefs = std::make_unique<SettingsPreferencesStore>(dir.path());
    rig.controller =
        std::make_unique<AppController>(rig.repository.get(), rig.vpn.get(), prefs.get(), &secure);
    rig.controller->canConnectAtStart = std::move(gate);
    if (!rig.controller->loaded()) {
      QSignalSpy loaded(rig.controller.get(), &AppController::loadFinished);
      loaded.wait(10000);
    }
    return *rig.controller;
  }
  AppController& c() { return *rig.controller; }
  QVariant stored(const QString& key) const {
    return QSettings(dir.filePath("preferences.ini"), QSettings::IniFormat).value(key);
  }
  void select(const QString& name) {
    for (const LiNode& offered : c().availableNodes()) {
      if (offered.name == name) c().selectNode(offered);
    }
    QCOMPARE(c().selectedNode().value_or(LiNode()).name, name);
  }

  QTemporaryDir dir;
  FakeBackend backend;
  MemorySecureStore secure;  // protected storage is not a file here
  ControllerRig rig;
  std::unique_ptr<SettingsPreferencesStore> prefs;
};

}  // namespace

class TstConnectAtStart : public QObject {
  Q_OBJECT

 private slots:
  // The node chosen lives only as long as the run: the next one starts with none chosen.
  void chosenNodeEndsWithTheRun() {
    Runs runs;
    offerNodes(runs.backend, {"Tokyo", "Osaka"});
    run(runs.start().login(runs.backend.url(), "alice", "alice-pw"));
    runs.select("Osaka");
    AppController& next = runs.start();
    QVERIFY(next.loggedIn());
    QVERIFY(!next.selectedNode());
  }

  // Only a front end that can connect asks for a connect at start, and then only after the
  // automatic sign-in has worked: the command-line client never does.
  void connectAtStart_data() {
    QTest::addColumn<bool>("toggle");
    QTest::addColumn<QString>("frontEnd");  // "none", "refuses", "allows"
    QTest::addColumn<bool>("connects");
    QTest::newRow("asked, no front end to ask") << true << "none" << false;
    QTest::newRow("asked, the engine cannot connect") << true << "refuses" << false;
    QTest::newRow("asked, the engine can connect") << true << "allows" << true;
    QTest::newRow("not asked") << false << "allows" << false;
  }
  void connectAtStart() {
    QFETCH(bool, toggle);
    QFETCH(QString, frontEnd);
    QFETCH(bool, connects);
    Runs runs;
    offerNodes(runs.backend, {"Tokyo", "Osaka"});
    run(runs.start().login(runs.backend.url(), "alice", "alice-pw"));
    runs.select("Tokyo");
    run(runs.c().setConnectAtStart(toggle));
    QCOMPARE(runs.stored("connect_at_start").toBool(), toggle);

    LogCapture log;
    std::function<bool()> gate;
    if (frontEnd != "none") gate = [frontEnd] { return frontEnd == "allows"; };
    AppController& next = runs.start(gate);
    QVERIFY(next.loggedIn());
    QCOMPARE(next.connectAtStart(), toggle);
    if (connects) {
      QTRY_COMPARE(next.status(), VpnStatus::connected);
      QCOMPARE(next.selectedNode()->name, QString("Tokyo"));
      QCOMPARE(runs.rig.engine.methodsCalled().count("connect"), 1);
    } else {
      // Decided as loading ends: nothing is on its way.
      QVERIFY(!next.busy());
      QVERIFY(!runs.rig.engine.methodsCalled().contains("connect"));
      QCOMPARE(log.count("connect at start skipped: the engine cannot connect now"),
               frontEnd == "refuses" ? 1 : 0);
    }
    // A sign-in by hand later in the run does not connect.
    run(next.login(runs.backend.url(), "alice", "alice-pw"));
    QCOMPARE(runs.rig.engine.methodsCalled().count("connect"), connects ? 1 : 0);
  }
};

QTEST_GUILESS_MAIN(TstConnectAtStart)
#include "tst_connect_at_start.moc"
