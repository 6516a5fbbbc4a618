// The tray icon as a desktop's tray sees it: a fake StatusNotifierWatcher on a private session bus
// made for the test takes the icon's registration, and the test reads the icon, its tooltip and
// its menu over D-Bus and clicks them there. Runs on a real X server (Xvfb), where the toolkit
// puts the icon on the bus once a watcher is there.
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMutex>
#include <QQuickStyle>
#include <QThread>
#include <QtTest>

#include "app/tray_icon.h"
#include "core/i18n/app_strings.h"
#include "core/models/vpn_status.h"
#include "private_session_bus.h"
#include "support/app_controller_test_access.h"
#include "window_rig.h"

using Ui = WindowRig;

namespace {

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

// org.kde.StatusNotifierWatcher with a host present, in a thread of its own: the toolkit asks it
// questions and waits for the answers on the thread the window runs on.
class FakeWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const {
    QMutexLocker lock(&_mutex);
    return _items;
  }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    // A bare object path means the item is at that path on the caller's own connection.
    const QString name = service.startsWith(u'/') ? message().service() : service;
    QMutexLocker lock(&_mutex);
    _items.append(name);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  mutable QMutex _mutex;
  QStringList _items;
};

// A call from the test's own connection, answered while the event loop runs: the item lives on
// this thread.
QDBusMessage callItem(const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QVariantList& arguments = {}) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
  call.setArguments(arguments);
  QDBusPendingCall pending =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tray-host"))
          .asyncCall(call);
  if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 10000)) return QDBusMessage();
  return pending.reply();
}

QVariant itemProperty(const QString& service, const QString& name) {
  const QDBusMessage reply = callItem(service, QStringLiteral("/StatusNotifierItem"),
                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                      QStringLiteral("Get"), {kItemInterface, name});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// The pixels of an a(iiay) list of images, all sizes in a row.
QByteArray pixelsOf(const QDBusArgument& images) {
  QByteArray all;
  images.beginArray();
  while (!images.atEnd()) {
    int width = 0;
    int height = 0;
    QByteArray bytes;
    images.beginStructure();
    images >> width >> height >> bytes;
    images.endStructure();
    all += bytes;
  }
  images.endArray();
  return all;
}

// The tooltip's title and text, joined.
QString toolTipOf(const QString& service) {
  const auto argument = itemProperty(service, QStringLiteral("ToolTip")).value<QDBusArgument>();
  QString iconName;
  QString title;
  QString text;
  argument.beginStructure();
  argument >> iconName;
  pixelsOf(argument);
  argument >> title >> text;
  argument.endStructure();
  return text.isEmpty() ? title : title + u'\n' + text;
}

// The pixels of every size of the icon, to tell two icons apart.
QByteArray iconPixels(const QString& service) {
  return pixelsOf(itemProperty(service, QStringLiteral("IconPixmap")).value<QDBusArgument>());
}

struct MenuEntry {
  int id = 0;
  QString label;
  bool enabled = true;
};

// The menu's entries with a label, in order (com.canonical.dbusmenu).
QList<MenuEntry> menuOf(const QString& service, const QString& path) {
  const QDBusMessage reply = callItem(service, path, QStringLiteral("com.canonical.dbusmenu"),
                                      QStringLiteral("GetLayout"), {0, -1, QStringList()});
  QList<MenuEntry> entries;
  if (reply.arguments().size() < 2) return entries;
  const auto layout = reply.arguments().at(1).value<QDBusArgument>();
  int rootId = 0;
  QVariantMap rootProperties;
  layout.beginStructure();
  layout >> rootId >> rootProperties;
  layout.beginArray();
  while (!layout.atEnd()) {
    QDBusVariant child;
    layout >> child;
    const auto item = child.variant().value<QDBusArgument>();
    MenuEntry entry;
    QVariantMap properties;
    item.beginStructure();
    item >> entry.id >> properties;
    item.beginArray();
    while (!item.atEnd()) {
      QDBusVariant grandchild;
      item >> grandchild;
    }
    item.endArray();
    item.endStructure();
    entry.label = properties.value(QStringLiteral("label")).toString().remove(u'_');
    entry.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
    if (!entry.label.isEmpty()) entries.append(entry);
  }
  layout.endArray();
  layout.endStructure();
  return entries;
}

}  // namespace

class TstTray : public QObject {
  Q_OBJECT

 public:
  explicit TstTray(FakeWatcher& watcher) : _watcher(watcher) {}

 private slots:
  void initTestCase() {
    QQuickStyle::setStyle("Material");
    QVERIFY2(TrayIcon::available(), "no tray: the fake watcher is not on the bus");
  }

  // The icon and the tooltip follow the tunnel and the language; the menu connects and
  // disconnects.
  void trayFollowsTheTunnel() {
    Ui ui(Ui::returning());
    const QString item = registeredItem();
    QVERIFY(!item.isEmpty());
    const AppStrings& zh = AppStrings::forLocale(AppLocale::zh);
    QTRY_COMPARE(toolTipOf(item), zh.value("app_title"));
    ui.signIn();
    const QString service = ui.c().liInfo()->serviceName;
    QTRY_COMPARE(toolTipOf(item), zh.value("app_title") + "\n" +
                                      vpnStatusLabel(VpnStatus::disconnected, AppLocale::zh) +
                                      " · " + service);
    const QByteArray idle = iconPixels(item);
    QVERIFY(!idle.isEmpty());

    const QString menuPath = itemProperty(item, "Menu").value<QDBusObjectPath>().path();
    QList<MenuEntry> menu = menuOf(item, menuPath);
    QCOMPARE(menu.size(), 5);
    // The first line tells the state and does nothing; no node while no tunnel is at stake.
    QCOMPARE(menu[0].label, vpnStatusLabel(VpnStatus::disconnected, AppLocale::zh));
    QVERIFY(!menu[0].enabled);
    QCOMPARE(menu[1].label, zh.value("tray_show"));
    QCOMPARE(menu[2].label, zh.value("tray_connect"));
    QVERIFY(menu[2].enabled);
    QVERIFY(!menu[3].enabled);  // nothing to disconnect yet

    click(item, menuPath, menu[2].id);
    QTRY_COMPARE(ui.c().status(), VpnStatus::connected);
    const QString node = ui.c().selectedNode()->name;
    QTRY_COMPARE(toolTipOf(item), zh.value("app_title") + "\n" +
                                      vpnStatusLabel(VpnStatus::connected, AppLocale::zh) + " · " +
                                      service + " · " + node);
    QTRY_COMPARE(menuOf(item, menuPath).value(0).label,
                 vpnStatusLabel(VpnStatus::connected, AppLocale::zh) + " · " + node);
    QVERIFY(!menuOf(item, menuPath).value(0).enabled);
    QTRY_VERIFY(iconPixels(item) != idle);
    QTRY_VERIFY(menuOf(item, menuPath).value(3).enabled);
    QVERIFY(!menuOf(item, menuPath).value(2).enabled);

    ui.app->chooseLanguage("en");
    const AppStrings& en = AppStrings::forLocale(AppLocale::en);
    QTRY_COMPARE(menuOf(item, menuPath).value(3).label, en.value("tray_disconnect"));
    QTRY_VERIFY(toolTipOf(item).contains(vpnStatusLabel(VpnStatus::connected, AppLocale::en)));
    QTRY_COMPARE(menuOf(item, menuPath).value(0).label,
                 vpnStatusLabel(VpnStatus::connected, AppLocale::en) + " · " + node);
    ui.app->chooseLanguage("zh");

    click(item, menuPath, menuOf(item, menuPath).value(3).id);
    QTRY_COMPARE(ui.c().status(), VpnStatus::disconnected);
    QTRY_COMPARE(iconPixels(item), idle);
    QTRY_COMPARE(menuOf(item, menuPath).value(0).label,
                 vpnStatusLabel(VpnStatus::disconnected, AppLocale::zh));
  }

  // A full tunnel lost with its traffic blocked: the tooltip says so, and the menu's disconnect,
  // which lifts the block, stays at hand.
  void trayTellsOfTheBlock() {
    Ui ui(Ui::returning());
    const QString item = registeredItem();
    ui.signIn();
    AppControllerTestAccess::of(ui.c())._setSplitRoutingEnabled(false);
    run(ui.c().connect());
    QTRY_COMPARE(ui.c().status(), VpnStatus::connected);
    ui.simulated().loseTunnel("the server went silent");
    const QString blocked = AppStrings::forLocale(AppLocale::zh).value("connect_traffic_blocked");
    QTRY_VERIFY(toolTipOf(item).endsWith("\n" + blocked));
    QVERIFY(!toolTipOf(item).contains("TUNNEL_LOST_BLOCKED"));
    const QString menuPath = itemProperty(item, "Menu").value<QDBusObjectPath>().path();
    QTRY_VERIFY(menuOf(item, menuPath).value(3).enabled);
    click(item, menuPath, menuOf(item, menuPath).value(3).id);
    QTRY_COMPARE(ui.c().status(), VpnStatus::disconnected);
    QTRY_VERIFY(!toolTipOf(item).contains(blocked));
    QVERIFY(!ui.simulated().blocking());
  }

  // "Keep connected & minimise" puts the window in the tray; the icon and the menu bring it back.
  void minimizeHidesInTheTray() {
    Ui ui(Ui::returning());
    const QString item = registeredItem();
    ui.signIn();
    QVERIFY(QTest::qWaitForWindowExposed(ui.window));
    ui.simulated().forceState("connected");
    QTRY_COMPARE(ui.c().status(), VpnStatus::connected);
    ui.window->close();
    QTRY_VERIFY(ui.object("closeDialog") && ui.object("closeDialog")->property("visible").toBool());
    ui.click("closeDialogMinimize");
    QTRY_VERIFY(!ui.window->isVisible());
    QCOMPARE(ui.simulated().state(), QString("connected"));

    callItem(item, "/StatusNotifierItem", kItemInterface, "Activate", {0, 0});
    QTRY_VERIFY(ui.window->isVisible());

    ui.window->hide();
    const QString menuPath = itemProperty(item, "Menu").value<QDBusObjectPath>().path();
    click(item, menuPath, menuOf(item, menuPath).value(1).id);
    QTRY_VERIFY(ui.window->isVisible());
  }

  // Quit from the tray takes the tunnel down before the process ends, as the close dialog does.
  void quitDisconnectsFirst() {
    Ui ui(Ui::returning());
    const QString item = registeredItem();
    ui.signIn();
    ui.simulated().forceState("connected");
    QTRY_COMPARE(ui.c().status(), VpnStatus::connected);
    // The engine goes with the process's clean-up: its calls are noted as they come.
    QSignalSpy engineCalls(&ui.simulated(), &SimulatedEngine::callReceived);
    QSignalSpy exit(ui.app.get(), &VpnApp::exitRequested);
    const QString menuPath = itemProperty(item, "Menu").value<QDBusObjectPath>().path();
    click(item, menuPath, menuOf(item, menuPath).value(4).id);
    QTRY_COMPARE(exit.size(), 1);
    QStringList calls;
    for (const QVariantList& call : std::as_const(engineCalls))
      calls.append(call.first().toString());
    QVERIFY2(calls.contains("disconnect"), qPrintable(calls.join(' ')));
  }

 private:
  // The item the newest window registered.
  QString registeredItem() {
    const qsizetype before = _registered;
    if (!QTest::qWaitFor([&] { return _watcher.items().size() > before; }, 10000)) return {};
    _registered = _watcher.items().size();
    return _watcher.items().constLast();
  }
  static void click(const QString& item, const QString& menuPath, int id) {
    callItem(item, menuPath, "com.canonical.dbusmenu", "Event",
             {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u});
  }

  FakeWatcher& _watcher;
  qsizetype _registered = 0;
};

int main(int argc, char** argv) {
  const PrivateSessionBus privateBus;
  int status = 1;
  {
    QApplication app(argc, argv);
    QThread watcherThread;
    watcherThread.start();
    FakeWatcher watcher;
    watcher.moveToThread(&watcherThread);
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-watcher"));
    if (bus.registerObject(
            "/StatusNotifierWatcher", &watcher,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
        bus.registerService("org.kde.StatusNotifierWatcher")) {
      TstTray tests(watcher);
      status = QTest::qExec(&tests, argc, argv);
    } else {
      qWarning("the fake watcher could not take its name on the private bus");
    }
    bus.unregisterObject("/StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-watcher"));
    QDBusConnection::disconnectFromBus(QStringLiteral("tray-host"));
    watcherThread.quit();
    watcherThread.wait();
  }
  return status;
}

#include "tst_tray.moc"
