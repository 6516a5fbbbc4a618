// Each of the controller's properties raises its own signal, from the setter that moved it.
#include <QtTest>

#include "controller_rig.h"
#include "support/app_controller_test_access.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// Records every property signal of the controller, by name, with the route table's download
// progress at that moment.
class SignalLog : public QObject {
  Q_OBJECT

 public:
  explicit SignalLog(AppController& controller) : controller(controller) {
    const QMetaObject& meta = AppController::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
      const QMetaMethod notify = meta.property(i).notifySignal();
      QVERIFY(notify.isValid());
      // Properties that follow one value share its signal.
      if (signalNames.contains(notify.methodIndex())) continue;
      QMetaObject::connect(&controller, notify.methodIndex(), this,
                           staticMetaObject.indexOfSlot("record()"));
      signalNames.insert(notify.methodIndex(), QString::fromLatin1(notify.name()));
    }
  }
  QList<std::pair<QString, double>> entries;
  // The properties told while the progress was strictly between 0 and 1 or reached it from
  // there: the ticks of the download.
  QStringList duringDownload() const {
    QStringList names;
    bool started = false;
    for (const auto& [name, progress] : entries) {
      if (progress > 0.0 && progress < 1.0) started = true;
      if (started) names.append(name);
      if (started && progress >= 1.0 && name == QLatin1String("routeDownloadProgressChanged"))
        break;
    }
    return names;
  }

 private slots:
  void record() {
    const QString name = signalNames.value(senderSignalIndex());
    entries.append({name, controller.routeDownloadProgress()});
  }

 private:
  AppController& controller;
  QHash<int, QString> signalNames;
};

}  // namespace

class TstPropertySignals : public QObject {
  Q_OBJECT

 private slots:
  // The route table comes in pieces; each tick reaches the progress bar alone.
  void downloadTicksRaiseOnlyTheProgressSignal() {
    FakeBackend backend;
    backend.node.insert("url", "127.0.0.1");
    backend.liInfo.insert("nodes", QJsonArray{backend.node});
    // Four pieces, apart in time, with the length known up front: at least three ticks between 0
    // and 1.
    QList<QByteArray> pieces;
    for (int piece = 0; piece < 4; ++piece) {
      QByteArray lines;
      for (int i = 0; i < 200; ++i)
        lines += "10." + QByteArray::number(piece) + '.' + QByteArray::number(i) + ".0/24\n";
      pieces.append(lines);
    }
    backend.routes.insert("/routes.txt", [pieces](const auto&) {
      test_support::ScriptedReply reply = test_support::ScriptedReply::text(200, pieces.join());
      reply.chunks = pieces;
      reply.chunkInterval = 30ms;
      return reply;
    });
    backend.userConfig.insert("forced_route_table_url", "/routes.txt");
    ControllerRig rig(backend);
    AppController& c = rig.c();
    run(c.login(backend.url(), "alice", "alice-pw"));
    QVERIFY(c.loggedIn());

    SignalLog log(c);
    run(c.connect());
    QVERIFY2(!c.lastError(), qPrintable(c.lastError().value_or(QString())));
    QCOMPARE(c.status(), VpnStatus::connected);
    const QStringList ticks = log.duringDownload();
    QVERIFY2(ticks.size() >= 2, "the download came in one piece: no tick to look at");
    QCOMPARE(QSet<QString>(ticks.cbegin(), ticks.cend()),
             QSet<QString>{QStringLiteral("routeDownloadProgressChanged")});
  }

  // A setter that stores what is already there raises nothing; one that moves a value raises that
  // value's signals only.
  void settersRaiseTheirOwnSignals_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("progress") << "progress" << QStringList{"routeDownloadProgressChanged"};
    QTest::newRow("same progress") << "same progress" << QStringList{};
    QTest::newRow("split routing off") << "split off" << QStringList{"splitRoutingEnabledChanged"};
    QTest::newRow("split route added") << "add route" << QStringList{"splitRoutesChanged"};
    QTest::newRow("message") << "message"
                             << QStringList{"messagesChanged", "unreadMessagesChanged"};
    QTest::newRow("messages read") << "read" << QStringList{"unreadMessagesChanged"};
    QTest::newRow("error shown") << "error" << QStringList{"lastErrorChanged"};
    QTest::newRow("status") << "status" << QStringList{"statusChanged", "statusNameChanged"};
    QTest::newRow("service description")
        << "description"
        << QStringList{"liInfoChanged", "availableNodesChanged", "availableProtocolsChanged"};
  }
  void settersRaiseTheirOwnSignals() {
    QFETCH(QString, change);
    QFETCH(QStringList, expected);
    FakeBackend backend;
    ControllerRig rig(backend);
    AppController& c = rig.c();
    auto access = AppControllerTestAccess::of(c);
    PushMessage first;
    first.id = QStringLiteral("m1");
    access._setMessages({first});
    access._setRouteDownloadProgress(0.5);

    SignalLog log(c);
    if (change == "progress") access._setRouteDownloadProgress(0.75);
    if (change == "same progress") access._setRouteDownloadProgress(0.5);
    if (change == "split off") access._setSplitRoutingEnabled(false);
    if (change == "add route") QVERIFY(!c.addSplitRoute("10.0.0.7", "printer"));
    if (change == "message") {
      PushMessage next;
      next.id = QStringLiteral("m2");
      access._setMessages({next, first});
    }
    if (change == "read") c.markMessagesRead();
    if (change == "error") access._setLastError(QStringLiteral("failed"));
    if (change == "status") access._setStatus(VpnStatus::connecting);
    if (change == "description") {
      LiInfo info;
      LiNode node;
      node.name = QStringLiteral("Tokyo");
      info.nodes = {node};
      access._setLiInfo(info);
    }
    QStringList told;
    for (const auto& entry : log.entries) told.append(entry.first);
    std::sort(told.begin(), told.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(told, expected);
  }
};

QTEST_MAIN(TstPropertySignals)
#include "tst_property_signals.moc"
