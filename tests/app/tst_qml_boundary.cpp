// The boundary between the screens and C++: the list models over the controller, the types and
// enumerations of module Varrowmede as QML sees them, and what QML may not read.
#include <QAbstractItemModelTester>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "app/models/message_list_model.h"
#include "app/models/node_list_model.h"
#include "app/models/service_list_model.h"
#include "app/models/split_route_list_model.h"
#include "app/vpn_app.h"
#include "core/state/app_controller.h"
#include "support/app_controller_test_access.h"
#include "test_util.h"

namespace {

// A controller with no backend and no engine: the tests set its fields and notify.
struct Controller {
  // QTRY_VERIFY runs the event loop until the controller has loaded its stores. If that times out,
  // it leaves only this constructor with the failure recorded; the test body still goes on.
  Controller() : controller(std::make_unique<AppController>(nullptr, nullptr, &prefs, &secure)) {
    QTRY_VERIFY(controller->loaded());
  }
  AppController& operator*() { return *controller; }
  AppController* operator->() { return controller.get(); }
  // The stores stand before the controller on purpose: members are built in this order and
  // destroyed in reverse, so the pointers the controller was given stay valid for its whole life.
  MemoryPreferencesStore prefs;
  MemorySecureStore secure;
  std::unique_ptr<AppController> controller;
};

// The name is empty and the entry inactive unless a test says otherwise; the empty name is what
// brings out the fallback title.
ServiceEntry entry(const QString& id, const QString& url, const QString& user,
                   const QString& name = QString(), bool active = false) {
  return ServiceEntry{id, url, user, name, std::nullopt, active};
}

// Address and key are the same for every node, so two calls with the same name and protocol give
// nodes that differ only in their identity.
LiNode node(const QString& name, VpnProtocol protocol) {
  LiNode value;
  value.name = name;
  value.protocol = protocol;
  value.url = QStringLiteral("10.0.0.1");
  value.clientPrivateKey = QStringLiteral("private-key-material");
  return value;
}

// What the rows show in one role, in row order.
QVariantList column(const QAbstractItemModel& model, const QByteArray& role) {
  // Looks the role up backwards, from name to number. A name the model lacks gives -1 instead of a
  // real role, so the comparison in the test fails rather than reading some other column.
  const int key = model.roleNames().key(role, -1);
  QVariantList values;
  for (int row = 0; row < model.rowCount(); ++row) values.append(model.index(row, 0).data(key));
  return values;
}

// A component of module Varrowmede, made in an engine the root state is exposed to.
std::unique_ptr<QObject> make(QQmlEngine& engine, const QByteArray& qml,
                              const QVariantMap& properties = {}) {
  // The initial properties are set before creation completes, which is what satisfies a required
  // property. On a QML error the result is null and the errors go to the log, so callers check it
  // before use. The caller owns the object and has to let it go before the engine.
  QQmlComponent component(&engine);
  component.setData(qml, QUrl(QStringLiteral("qrc:/test/Probe.qml")));
  std::unique_ptr<QObject> object(component.createWithInitialProperties(properties));
  if (!object) qWarning() << component.errors();
  return object;
}

}  // namespace

// Most tests share one pattern: set the controller's fields through AppControllerTestAccess,
// notify where needed, then read the rows back with column(). The models run under
// QAbstractItemModelTester, which fails the test as soon as a model's signals and its rows
// disagree. Each test builds its own controller, so no state passes from one to the next.
class TstQmlBoundary : public QObject {
  Q_OBJECT

 private slots:
  // Each model documents its roles; QML delegates name them as required properties.
  void roleNames_data() {
    // The shared pointer lets the data table own the models, so each lives until its row is
    // dropped.
    QTest::addColumn<QSharedPointer<QAbstractItemModel>>("model");
    QTest::addColumn<QByteArrayList>("roles");
    QTest::newRow("services") << QSharedPointer<QAbstractItemModel>(new ServiceListModel)
                              << QByteArrayList{"serviceId", "liUrl",    "username", "serverName",
                                                "title",     "isActive", "isCurrent"};
    QTest::newRow("nodes") << QSharedPointer<QAbstractItemModel>(new NodeListModel)
                           << QByteArrayList{"name", "protocolName", "isSelected"};
    QTest::newRow("split routes") << QSharedPointer<QAbstractItemModel>(new SplitRouteListModel)
                                  << QByteArrayList{"name", "target", "mode", "enabled"};
    QTest::newRow("messages") << QSharedPointer<QAbstractItemModel>(new MessageListModel)
                              << QByteArrayList{"messageId", "text", "url", "carryCredentials",
                                                "receivedAt"};
  }
  void roleNames() {
    QFETCH(QSharedPointer<QAbstractItemModel>, model);
    QFETCH(QByteArrayList, roles);
    // roleNames() is a hash with no fixed order, so both sides are sorted. The comparison is
    // exact: a role added to a model without being listed above fails just as a missing one does.
    QByteArrayList names = model->roleNames().values();
    std::sort(names.begin(), names.end());
    std::sort(roles.begin(), roles.end());
    QCOMPARE(names, roles);
  }

  void servicesFollowTheControllerAndTheSession() {
    Controller c;
    ServiceListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setController(c.controller.get());
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.preferredServiceId(), QString());

    // Created after setController, so it counts only the changes that follow.
    QSignalSpy count(&model, &ServiceListModel::countChanged);
    AppControllerTestAccess::of(*c)._setServices(
        {entry("a", "https://a.example", "alice", "Office"),
         entry("b", "https://b.example", "bob", QString(), true)});
    c->notifyListeners();
    // Two rows came in, but the count changed in one step from 0 to 2, so there is one signal.
    QCOMPARE(count.count(), 1);
    QCOMPARE(column(model, "serviceId"), (QVariantList{"a", "b"}));
    // An entry without a name shows its address as the title, while serverName stays empty, so a
    // view can tell the two cases apart.
    QCOMPARE(column(model, "title"), (QVariantList{"Office", "https://b.example"}));
    QCOMPARE(column(model, "serverName"), (QVariantList{"Office", ""}));
    QCOMPARE(column(model, "username"), (QVariantList{"alice", "bob"}));
    QCOMPARE(column(model, "isActive"), (QVariantList{false, true}));
    QCOMPARE(column(model, "isCurrent"), (QVariantList{false, false}));
    // The active entry wins over the first one, although it is in the second row.
    QCOMPARE(model.preferredServiceId(), QString("b"));
    QCOMPARE(model.liUrlOf("a"), QString("https://a.example"));
    // An unknown id and a row past the end both give an empty string; with two rows the last valid
    // one is 1.
    QCOMPARE(model.liUrlOf("missing"), QString());
    QCOMPARE(model.serviceIdAt(1), QString("b"));
    QCOMPARE(model.serviceIdAt(2), QString());

    // The session's address and user mark the current entry, in place.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Only entry a has both this address and this user, so it alone becomes current. No row comes
    // or goes: the change must arrive as dataChanged, with no reset and no further countChanged.
    AppControllerTestAccess::of(*c)._setIdentity("https://a.example", "alice", "");
    c->notifyListeners();
    QCOMPARE(column(model, "isCurrent"), (QVariantList{true, false}));
    QVERIFY(changed.count() >= 1);
    QCOMPARE(reset.count(), 0);
    QCOMPARE(count.count(), 1);

    // Without an active entry the first one is preferred.
    AppControllerTestAccess::of(*c)._setServices({entry("a", "https://a.example", "alice")});
    c->notifyListeners();
    QCOMPARE(model.preferredServiceId(), QString("a"));
    QCOMPARE(count.count(), 2);
  }

  // Only the selected node object itself is marked, not another with the same content; a view
  // picks a node by its row.
  void nodesMarkAndPickTheSelectedNode() {
    Controller c;
    LiInfo info;
    // The two Tokyo nodes have equal content, so a model that compared by content would mark both
    // rows. The identity survives the copy into the controller, which is why info can be used for
    // the comparisons below.
    info.nodes = {node("Tokyo", VpnProtocol::wireguard), node("Tokyo", VpnProtocol::wireguard),
                  node("Shanghai", VpnProtocol::autoSelect)};
    AppControllerTestAccess::of(*c)._setLiInfo(info);
    c->notifyListeners();
    NodeListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setController(c.controller.get());
    QCOMPARE(column(model, "name"), (QVariantList{"Tokyo", "Tokyo", "Shanghai"}));
    QCOMPARE(column(model, "protocolName"), (QVariantList{"wireguard", "wireguard", "auto"}));
    QCOMPARE(column(model, "isSelected"), (QVariantList{false, false, false}));

    // The choice goes to the controller and comes back as the mark on the row; the test does not
    // notify in between.
    model.select(1);
    QVERIFY(c->selectedNode());
    QCOMPARE(c->selectedNode()->identity, info.nodes[1].identity);
    QCOMPARE(column(model, "isSelected"), (QVariantList{false, true, false}));
    // A new choice moves the mark: row 1 loses it as row 2 gets it.
    model.select(2);
    QCOMPARE(column(model, "isSelected"), (QVariantList{false, false, true}));

    // Rows out of range pick nothing.
    model.select(3);
    model.select(-1);
    QCOMPARE(c->selectedNode()->identity, info.nodes[2].identity);

    // A node that is not in the list marks no row.
    c->selectNode(node("Elsewhere", VpnProtocol::ssl));
    c->notifyListeners();
    QCOMPARE(column(model, "isSelected"), (QVariantList{false, false, false}));
  }

  // The same nodes parsed again are other node objects: the rows (and the node a row picks)
  // are the new ones.
  void nodesParsedAgainReplaceTheRows() {
    Controller c;
    LiInfo info;
    info.nodes = {node("Tokyo", VpnProtocol::wireguard)};
    AppControllerTestAccess::of(*c)._setLiInfo(info);
    NodeListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setController(c.controller.get());
    model.select(0);
    QCOMPARE(column(model, "isSelected"), (QVariantList{true}));

    LiInfo again = info;
    // The copy above still carries the old node's identity; building the node anew gives it
    // another one with the same content.
    again.nodes = {node("Tokyo", VpnProtocol::wireguard)};
    QSignalSpy nodesSignal(c.controller.get(), &AppController::availableNodesChanged);
    // No notifyListeners() follows: availableNodesChanged alone has to bring the model up to date.
    AppControllerTestAccess::of(*c)._setLiInfo(again);
    QCOMPARE(nodesSignal.count(), 1);
    // The old node is no longer listed, so no row is marked.
    QCOMPARE(column(model, "isSelected"), (QVariantList{false}));
    // The same row number now picks the new object, which shows that the model did not hold on to
    // the old node.
    model.select(0);
    QCOMPARE(c->selectedNode()->identity, again.nodes[0].identity);
    QCOMPARE(column(model, "isSelected"), (QVariantList{true}));
  }

  void splitRoutesAndMessagesFollowTheController() {
    Controller c;
    SplitRouteListModel routes;
    MessageListModel messages;
    QAbstractItemModelTester routeTester(&routes,
                                         QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester messageTester(&messages,
                                           QAbstractItemModelTester::FailureReportingMode::QtTest);
    routes.setController(c.controller.get());
    messages.setController(c.controller.get());
    // The second route has no name and is off, and its row shows just that: the name stays empty,
    // with no fallback to the target as there is for a service's title.
    AppControllerTestAccess::of(*c)._setSplitRoutes(
        {SplitRoute{"Office", "10.0.0.*", "bypass", true},
         SplitRoute{"", "192.168.1.1", "bypass", false}});
    PushMessage message;
    message.id = "m1";
    message.text = "Maintenance tonight";
    AppControllerTestAccess::of(*c)._setMessages({message});
    c->notifyListeners();
    QCOMPARE(column(routes, "name"), (QVariantList{"Office", ""}));
    QCOMPARE(column(routes, "target"), (QVariantList{"10.0.0.*", "192.168.1.1"}));
    QCOMPARE(column(routes, "mode"), (QVariantList{"bypass", "bypass"}));
    QCOMPARE(column(routes, "enabled"), (QVariantList{true, false}));
    QCOMPARE(messages.count(), 1);
    QCOMPARE(column(messages, "messageId"), (QVariantList{"m1"}));
    QCOMPARE(column(messages, "text"), (QVariantList{"Maintenance tonight"}));
    // A message without a link gives an empty string in this role, not an invalid value.
    QCOMPARE(column(messages, "url"), (QVariantList{""}));

    // Drops the first route, so the second one moves up to row 0.
    AppControllerTestAccess::of(*c)._setSplitRoutes(c->splitRoutes().mid(1));
    c->notifyListeners();
    QCOMPARE(column(routes, "target"), (QVariantList{"192.168.1.1"}));
  }

  // Rows follow the list by identity: the view hears of each row inserted, removed, moved or
  // changed, and the list is never reset, so a delegate (and the place in the view) stays.
  void rowsFollowByIdentity_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("inserted");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("moved");
    QTest::addColumn<int>("changed");
    // An id with a star has its name changed.
    QTest::newRow("one in front") << QStringList{"a", "b"} << QStringList{"n", "a", "b"} << 1 << 0
                                  << 0 << 0;
    QTest::newRow("two at the end")
        << QStringList{"a"} << QStringList{"a", "x", "y"} << 2 << 0 << 0 << 0;
    QTest::newRow("one from the middle")
        << QStringList{"a", "b", "c"} << QStringList{"a", "c"} << 0 << 1 << 0 << 0;
    QTest::newRow("last to first")
        << QStringList{"a", "b", "c"} << QStringList{"c", "a", "b"} << 0 << 0 << 1 << 0;
    // Two moves are enough for three rows: c to the front gives c, a, b, then b before a gives c,
    // b, a.
    QTest::newRow("reversed") << QStringList{"a", "b", "c"} << QStringList{"c", "b", "a"} << 0 << 0
                              << 2 << 0;
    QTest::newRow("renamed in place")
        << QStringList{"a", "b"} << QStringList{"a", "b*"} << 0 << 0 << 0 << 1;
    // One way to the expected counts: removing c leaves a, b, d; moving d to the front gives d, a,
    // b; inserting n gives d, n, a, b; moving b before a gives d, n, b, a; then b changes its
    // name. That is one insertion, one removal, two moves and one change.
    QTest::newRow("all at once") << QStringList{"a", "b", "c", "d"}
                                 << QStringList{"d", "n", "b*", "a"} << 1 << 1 << 2 << 1;
    QTest::newRow("emptied") << QStringList{"a", "b"} << QStringList{} << 0 << 2 << 0 << 0;
  }
  void rowsFollowByIdentity() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(int, inserted);
    QFETCH(int, removed);
    QFETCH(int, moved);
    QFETCH(int, changed);
    // The star is only a mark for the test and is cut from the id. So "b" and "b*" give the same
    // id, address and user, and differ in the name alone: "b" against "Renamed".
    const auto entries = [](const QStringList& ids) {
      QList<ServiceEntry> list;
      for (QString id : ids) {
        const bool renamed = id.endsWith('*');
        id.remove('*');
        list.append(entry(id, "https://" + id + ".example", "user", renamed ? "Renamed" : id));
      }
      return list;
    };
    Controller c;
    ServiceListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setController(c.controller.get());
    // Filled before the spies exist, so these first insertions are not counted.
    AppControllerTestAccess::of(*c)._setServices(entries(before));
    // Both signals carry parent, first and last, with last included: first 1 and last 2 make 2
    // rows. Adding up rows instead of signals leaves the model free to report neighbours together
    // or one by one.
    const auto rowsOf = [](const QList<QVariantList>& spied) {
      int rows = 0;
      for (const QVariantList& args : spied) rows += args.at(2).toInt() - args.at(1).toInt() + 1;
      return rows;
    };
    QSignalSpy insertSpy(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removeSpy(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moveSpy(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changeSpy(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy resetSpy(&model, &QAbstractItemModel::modelReset);
    AppControllerTestAccess::of(*c)._setServices(entries(after));

    QStringList ids;
    // The expected ids lose the star too, as the model only ever sees the bare id.
    for (const QString& id : after) ids.append(QString(id).remove('*'));
    QVariantList expectedIds(ids.cbegin(), ids.cend());
    QCOMPARE(column(model, "serviceId"), expectedIds);
    QCOMPARE(rowsOf(insertSpy), inserted);
    QCOMPARE(rowsOf(removeSpy), removed);
    // Moves and changes are counted by signal, not by row, so a model that sent the same change
    // twice would fail here.
    QCOMPARE(int(moveSpy.count()), moved);
    QCOMPARE(int(changeSpy.count()), changed);
    QCOMPARE(resetSpy.count(), 0);
  }

  // A pushed message comes in at the front: one row is inserted there, the rest stay.
  void aNewMessageInsertsOneRow() {
    Controller c;
    MessageListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setController(c.controller.get());
    PushMessage older;
    older.id = "m1";
    older.text = "Maintenance tonight";
    AppControllerTestAccess::of(*c)._setMessages({older});
    // Attached once the older message is in, so only the arrival of the newer one is seen.
    QSignalSpy insertSpy(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy resetSpy(&model, &QAbstractItemModel::modelReset);
    QSignalSpy removeSpy(&model, &QAbstractItemModel::rowsRemoved);
    PushMessage newer;
    newer.id = "m2";
    newer.text = "Done";
    AppControllerTestAccess::of(*c)._setMessages({newer, older});
    QCOMPARE(insertSpy.count(), 1);
    // First and last are both 0: a single row, at the front.
    QCOMPARE(insertSpy.first().at(1).toInt(), 0);
    QCOMPARE(insertSpy.first().at(2).toInt(), 0);
    QCOMPARE(resetSpy.count(), 0);
    QCOMPARE(removeSpy.count(), 0);
    QCOMPARE(column(model, "messageId"), (QVariantList{"m2", "m1"}));
  }

  // The controller goes when the window closes: the rows go with it, and a new one is followed.
  void controllerGoneOrReplaced() {
    // Declared outside the block below, so that the model outlives the controller it follows.
    ServiceListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy controllerChanged(&model, &ControllerListModel::controllerChanged);
    {
      Controller c;
      AppControllerTestAccess::of(*c)._setServices({entry("a", "https://a.example", "alice")});
      c->notifyListeners();
      // The controller was filled and notified before the model met it, so the rows must be read
      // at this point and not only on the next notification.
      model.setController(c.controller.get());
      QCOMPARE(model.count(), 1);
    }
    // The end of the block destroyed the controller. The model has to let go by itself, with no
    // setController(nullptr), and report it: controllerChanged came once for the set and once for
    // the loss.
    QCOMPARE(model.count(), 0);
    QVERIFY(!model.controller());
    QCOMPARE(controllerChanged.count(), 2);

    Controller next;
    AppControllerTestAccess::of(*next)._setServices(
        {entry("x", "https://x.example", "xavier"), entry("y", "https://y", "yan")});
    next->notifyListeners();
    model.setController(next.controller.get());
    QCOMPARE(model.count(), 2);
    // Taking the controller away by hand empties the rows in the same way, though next is still
    // alive.
    model.setController(nullptr);
    QCOMPARE(model.count(), 0);
  }

  // The screens name the root state, the models and the enumerations through module Varrowmede.
  void moduleTypesInQml() {
    // The order of the locals matters: the probe goes first, then the engine, then the root state
    // and the controller that both of them refer to.
    Controller c;
    AppControllerTestAccess::of(*c)._setServices(
        {entry("a", "https://a.example", "alice", "Office"),
         entry("b", "https://b.example", "bob")});
    AppControllerTestAccess::of(*c)._setIdentity("https://b.example", "bob", "");
    c->notifyListeners();
    VpnApp app;
    QQmlEngine engine;
    // Comes before any component is made, because the probe reads VpnApp while it is being
    // created.
    app.exposeTo(engine);
    // Each delegate adds one line to rows when it completes, joining its required properties with
    // a bar. A role that the model does not supply leaves a required property unset, and the
    // delegate is not created.
    auto probe = make(engine, R"(
import QtQuick
import Varrowmede
Item {
    id: probe
    required property AppController controller
    readonly property string title: VpnApp.t("app_title")
    readonly property var enums: [VpnStatus.Disconnected, VpnStatus.Connected, VpnStatus.Error,
                                  Activity.Idle, Activity.Connecting, WizardStep.Failed]
    readonly property bool idle: controller.activity === Activity.Idle
    property var rows: []
    Repeater {
        model: ServiceListModel { controller: probe.controller }
        delegate: Item {
            required property int index
            required property string serviceId
            required property string title
            required property string username
            required property bool isCurrent
            Component.onCompleted: probe.rows = probe.rows.concat(
                [[index, serviceId, title, username, isCurrent].join("|")])
        }
    }
}
)",
                      {{"controller", QVariant::fromValue(c.controller.get())}});
    QVERIFY(probe);
    QCOMPARE(probe->property("title").toString(), app.t("app_title"));
    // QML spells the values with a capital, and the wizard's error step is called Failed there, so
    // the numbers are compared, in the order of the list in the probe.
    QCOMPARE(probe->property("enums").toList(),
             (QVariantList{int(VpnStatus::disconnected), int(VpnStatus::connected),
                           int(VpnStatus::error), int(AppController::Activity::idle),
                           int(AppController::Activity::connecting),
                           int(AddServicePageState::Step::error)}));
    QVERIFY(probe->property("idle").toBool());
    // Row 1 has no name and shows its address; it is also the current one, as the identity set
    // above is that of bob at b.
    QCOMPARE(probe->property("rows").toStringList(),
             (QStringList{"0|a|Office|alice|false", "1|b|https://b.example|bob|true"}));
  }

  // An engine given no root state gets none: the screens fail to load instead of reading another.
  void noRootStateWithoutExposing() {
    QQmlEngine engine;
    // These keep the expected messages out of the log and also demand them: QtTest fails the test
    // if an announced message never comes.
    QTest::ignoreMessage(QtWarningMsg, "VpnApp: no root state was exposed to this QML engine");
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("\"VpnApp\" is not available"));
    auto probe =
        make(engine, "import QtQuick\nimport Varrowmede\nQtObject { property var app: VpnApp }");
    // Either outcome will do: creation fails, or the object exists and its VpnApp is null.
    QVERIFY(!probe || probe->property("app").value<QObject*>() == nullptr);
  }

  // Secrets stay in C++: no property, invokable or role QML can reach carries one.
  void noSecretIsReadableFromQml_data() {
    // The static meta-objects are enough: names are checked without making an object. For the two
    // value types this covers what a delegate could read from a node or an entry handed to it.
    QTest::addColumn<const QMetaObject*>("meta");
    QTest::newRow("VpnApp") << &VpnApp::staticMetaObject;
    QTest::newRow("AppController") << &AppController::staticMetaObject;
    QTest::newRow("ServiceListModel") << &ServiceListModel::staticMetaObject;
    QTest::newRow("NodeListModel") << &NodeListModel::staticMetaObject;
    QTest::newRow("SplitRouteListModel") << &SplitRouteListModel::staticMetaObject;
    QTest::newRow("MessageListModel") << &MessageListModel::staticMetaObject;
    QTest::newRow("LiNode") << &LiNode::staticMetaObject;
    QTest::newRow("ServiceEntry") << &ServiceEntry::staticMetaObject;
  }
  void noSecretIsReadableFromQml() {
    QFETCH(const QMetaObject*, meta);
    // The whole name has to match, in any case: clientPrivateKey is caught, while a name that only
    // contains one of these words is not. A new secret field therefore needs its name added here.
    static const QRegularExpression secret(
        "^(token|sessionid|session_id|password|pass|userconfig|privatekey|"
        "clientprivatekey|"
        "cookie)$",
        QRegularExpression::CaseInsensitiveOption);
    QStringList found;
    // Starting at 0 takes in the inherited properties as well as the class's own.
    for (int i = 0; i < meta->propertyCount(); ++i) {
      const QString name = QString::fromLatin1(meta->property(i).name());
      if (secret.match(name).hasMatch()) found.append(name);
    }
    for (int i = 0; i < meta->methodCount(); ++i) {
      const QMetaMethod method = meta->method(i);
      // What is left is what QML can call for a value: public slots and invokables. A signal
      // returns nothing to read.
      if (method.access() != QMetaMethod::Public || method.methodType() == QMetaMethod::Signal)
        continue;
      const QString name = QString::fromLatin1(method.name());
      if (secret.match(name).hasMatch()) found.append(name + "()");
    }
    // Checked after both loops, so one failure names every offender, methods with "()" behind
    // them.
    QVERIFY2(found.isEmpty(), qPrintable(found.join(u' ')));
  }
  void noSecretInARole() {
    // No controller is needed, as the role names do not depend on the rows.
    const QList<QSharedPointer<QAbstractItemModel>> models{
        QSharedPointer<QAbstractItemModel>(new ServiceListModel),
        QSharedPointer<QAbstractItemModel>(new NodeListModel),
        QSharedPointer<QAbstractItemModel>(new SplitRouteListModel),
        QSharedPointer<QAbstractItemModel>(new MessageListModel)};
    for (const auto& model : models) {
      for (const QByteArray& role : model->roleNames()) {
        // Stricter than the check on properties: part of a name is enough. A role called apiKey
        // would fail because its lower-case form contains "key".
        const QByteArray lower = role.toLower();
        QVERIFY2(!lower.contains("password") && !lower.contains("token") &&
                     !lower.contains("session") && !lower.contains("key") &&
                     !lower.contains("config"),
                 role.constData());
      }
    }
  }
};

// Supplies the application object whose event loop the QTRY macros run while they wait.
QTEST_MAIN(TstQmlBoundary)
#include "tst_qml_boundary.moc"
