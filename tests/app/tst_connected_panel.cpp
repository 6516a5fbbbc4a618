#include <QQuickItem>
#include <QQuickStyle>
#include <QRegularExpression>
#include <QtTest>

#include "app/tunnel_meter.h"
#include "core/i18n/app_strings.h"
#include "core/models/vpn_status.h"
#include "support/app_controller_test_access.h"
#include "window_rig.h"

using Ui = WindowRig;

// The top of the Connect page: the state, the tunnel's figures while it is up (asked of the
// engine only while the page is seen), the one large control; the reasons under the locked
// selectors; the node menu's mark and protocol line.

namespace {

int statisticsCalls(Ui& ui) {
  return int(ui.simulated().methodsCalled().count(QStringLiteral("getStatistics")));
}

int statusCalls(Ui& ui) {
  return int(ui.simulated().methodsCalled().count(QStringLiteral("getStatus")));
}

QObject* meter(Ui& ui) {
  return ui.object(QStringLiteral("tunnelMeter"));
}

// Lets the engine's own status poll go round a few times: long enough for any poll of the figures
// that still ran to have asked.
void letStatusPollsPass(Ui& ui, int rounds) {
  const int from = statusCalls(ui);
  QTRY_VERIFY_WITH_TIMEOUT(statusCalls(ui) >= from + rounds, 20000);
}

void connectByTheControl(Ui& ui) {
  ui.click(QStringLiteral("connectButton"));
  QTRY_COMPARE(ui.c().status(), VpnStatus::connected);
  QTRY_VERIFY(!ui.c().busy());
}

QQuickItem* menuEntry(Ui& ui, const QString& menu, const QString& name) {
  QObject* popup = ui.object(menu);
  return popup ? WindowRig::findItem(popup->property("contentItem").value<QQuickItem*>(), name)
               : nullptr;
}

void clickItem(Ui& ui, QQuickItem* item) {
  QTRY_VERIFY(item->isVisible() && item->height() > 0);
  QTest::mouseClick(ui.window, Qt::LeftButton, Qt::NoModifier,
                    item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
}

}  // namespace

class TstConnectedPanel : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QQuickStyle::setStyle("Material"); }

  void humanUnits_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("rate");
    QTest::newRow("nothing") << qint64(0) << "0 B"
                             << "0 B/s";
    QTest::newRow("below a kilobyte") << qint64(1023) << "1023 B"
                                      << "1023 B/s";
    QTest::newRow("one kilobyte") << qint64(1024) << "1.0 KB"
                                  << "1.0 KB/s";
    QTest::newRow("and a half") << qint64(1536) << "1.5 KB"
                                << "1.5 KB/s";
    // Never "1024.0 KB": the next unit takes it.
    QTest::newRow("just below a megabyte") << qint64(1024 * 1024 - 1) << "1.0 MB"
                                           << "1.0 MB/s";
    QTest::newRow("megabytes") << qint64(15 * 1024 * 1024 + 300 * 1024) << "15.3 MB"
                               << "15.3 MB/s";
    QTest::newRow("gigabytes") << qint64(10) * 1024 * 1024 * 1024 << "10.0 GB"
                               << "10.0 GB/s";
    QTest::newRow("terabytes, and no unit beyond")
        << qint64(3) * 1024 * 1024 * 1024 * 1024 * 1024 << "3072.0 TB"
        << "3072.0 TB/s";
    QTest::newRow("a count gone below zero") << qint64(-5) << "0 B"
                                             << "0 B/s";
  }
  void humanUnits() {
    QFETCH(qint64, bytes);
    QFETCH(QString, size);
    QFETCH(QString, rate);
    QCOMPARE(TunnelMeter::byteText(bytes), size);
    QCOMPARE(TunnelMeter::rateText(double(bytes)), rate);
  }

  void runningClock_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("clock");
    QTest::newRow("start") << qint64(0) << "00:00:00";
    QTest::newRow("seconds") << qint64(59) << "00:00:59";
    QTest::newRow("minutes") << qint64(61) << "00:01:01";
    QTest::newRow("hours") << qint64(3 * 3600 + 25 * 60 + 7) << "03:25:07";
    QTest::newRow("past 99 hours") << qint64(100 * 3600) << "100:00:00";
    QTest::newRow("a clock behind the engine's") << qint64(-3) << "00:00:00";
  }
  void runningClock() {
    QFETCH(qint64, seconds);
    QFETCH(QString, clock);
    QCOMPARE(TunnelMeter::clockText(seconds), clock);
  }

  // Connected through the control, the panel shows what the simulated engine reports, and its
  // clock and counters move as the engine's figures do.
  void panelMovesWithTheEngineFigures_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("Chinese") << "zh";
    QTest::newRow("English") << "en";
  }
  void panelMovesWithTheEngineFigures() {
    QFETCH(QString, language);
    QHash<QString, QVariant> preferences = Ui::returning();
    preferences.insert("language", language);
    Ui ui(preferences);
    ui.signIn();
    const AppStrings& strings =
        AppStrings::forLocale(language == "en" ? AppLocale::en : AppLocale::zh);
    QVERIFY(!ui.shown("tunnelFigures"));
    connectByTheControl(ui);

    QTRY_VERIFY(ui.shown("tunnelFigures"));
    QTRY_VERIFY(ui.text("panelReceived") != QString("\u2014"));
    const QRegularExpression clock("^\\d\\d:\\d\\d:\\d\\d$");
    const QRegularExpression size("^\\d+(\\.\\d)? (B|KB|MB|GB)$");
    const QRegularExpression rate("^\\d+(\\.\\d)? (B|KB|MB|GB)/s$");
    const QString clock0 = ui.text("panelElapsed");
    const QString received0 = ui.text("panelReceived");
    const QString sent0 = ui.text("panelSent");
    QVERIFY2(clock.match(clock0).hasMatch(), qPrintable(clock0));
    QVERIFY2(size.match(received0).hasMatch(), qPrintable(received0));
    QVERIFY2(size.match(sent0).hasMatch(), qPrintable(sent0));
    // What the engine was given and says of itself.
    QCOMPARE(ui.text("panelAddress"), QString("10.7.0.2/32"));
    QCOMPARE(ui.text("panelTransport"), QString("simulated"));
    QCOMPARE(ui.text("panelNode"), QString("Tokyo"));
    QCOMPARE(ui.text("panelProtocol"), QString("WireGuard"));
    // The figures are the demo's and say so, beside the page's own mark.
    QVERIFY(ui.shown("panelDemoMark") && ui.shown("simulatedEngineMark"));
    QCOMPARE(ui.text("panelDemoMark"), strings.connectPanelDemo());
    QCOMPARE(ui.text("connectButton"), strings.connectButtonDisconnect());

    // Moving: the counters grow, the rates appear (a second answer), the clock runs.
    QTRY_VERIFY_WITH_TIMEOUT(ui.text("panelReceived") != received0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(ui.text("panelSent") != sent0, 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(rate.match(ui.text("panelReceivedRate")).hasMatch(),
                              qPrintable(ui.text("panelReceivedRate")), 10000);
    QVERIFY2(rate.match(ui.text("panelSentRate")).hasMatch(), qPrintable(ui.text("panelSentRate")));
    QTRY_VERIFY_WITH_TIMEOUT(ui.text("panelElapsed") != clock0, 10000);
    QVERIFY(clock.match(ui.text("panelElapsed")).hasMatch());

    // Down again through the same control: the figures go with the tunnel.
    ui.click("connectButton");
    QTRY_COMPARE(ui.c().status(), VpnStatus::disconnected);
    QTRY_VERIFY(!ui.shown("tunnelFigures"));
    QCOMPARE(ui.text("connectButton"), strings.connectButtonConnect());
    AppStrings::setInterfaceLocale(AppLocale::zh);  // the next case starts in the default again
  }

  // The engine is asked for the figures only while the page is seen and the tunnel is up; the
  // poll resumes when the page is seen again.
  void pollOnlyWhileSeenAndUp_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("comesBack");
    QTest::newRow("another tab") << "tab" << true;
    QTest::newRow("window hidden (in the tray)") << "hide" << true;
    QTest::newRow("tunnel down") << "disconnect" << false;
    QTest::newRow("tunnel lost") << "lose" << false;
  }
  void pollOnlyWhileSeenAndUp() {
    QFETCH(QString, how);
    QFETCH(bool, comesBack);
    Ui ui(Ui::returning());
    ui.signIn();
    QTRY_VERIFY(meter(ui));
    // Signed in and down: nothing is asked.
    letStatusPollsPass(ui, 3);
    QCOMPARE(statisticsCalls(ui), 0);
    QVERIFY(!meter(ui)->property("polling").toBool());

    connectByTheControl(ui);
    QTRY_VERIFY(meter(ui)->property("polling").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(statisticsCalls(ui) >= 2, 10000);

    if (how == "tab") {
      ui.app->setTabIndex(2);
    } else if (how == "hide") {
      ui.window->hide();
    } else if (how == "disconnect") {
      run(ui.c().disconnect());
    } else {
      ui.simulated().loseTunnel("the server went silent");
    }
    QTRY_VERIFY(!meter(ui)->property("polling").toBool());
    const int asked = statisticsCalls(ui);
    letStatusPollsPass(ui, 4);
    QCOMPARE(statisticsCalls(ui), asked);
    if (!comesBack) {
      QVERIFY(!ui.shown("tunnelFigures"));
      return;
    }

    QCOMPARE(ui.c().status(), VpnStatus::connected);
    if (how == "tab") {
      ui.app->setTabIndex(0);
    } else {
      ui.window->show();
    }
    QTRY_VERIFY(meter(ui)->property("polling").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(statisticsCalls(ui) > asked, 10000);
  }

  // The control's three faces, the state in words, and why the selectors are locked.
  void controlStatesAndLockReasons_data() {
    QTest::addColumn<QString>("engineState");
    QTest::addColumn<bool>("signingIn");
    QTest::addColumn<QString>("buttonKey");  // empty: the spinner instead of a label
    QTest::addColumn<bool>("buttonEnabled");
    QTest::addColumn<QString>("nodeReasonKey");  // empty: no reason shown
    QTest::addColumn<QString>("serviceReasonKey");
    QTest::newRow("disconnected") << "disconnected" << false << "connect_btn_connect" << true
                                  << QString() << QString();
    QTest::newRow("error") << "error" << false << "connect_btn_connect" << true << QString()
                           << QString();
    QTest::newRow("connecting") << "connecting" << false << QString() << false
                                << "connect_locked_connecting"
                                << "connect_locked_connecting";
    QTest::newRow("connected") << "connected" << false << "connect_btn_disconnect" << true
                               << "connect_locked_node"
                               << "connect_locked_service";
    QTest::newRow("disconnecting")
        << "disconnecting" << false << QString() << false << "connect_locked_disconnecting"
        << "connect_locked_disconnecting";
    QTest::newRow("signing in") << "disconnected" << true << QString() << false
                                << "connect_locked_signing_in"
                                << "connect_locked_signing_in";
  }
  void controlStatesAndLockReasons() {
    QFETCH(QString, engineState);
    QFETCH(bool, signingIn);
    QFETCH(QString, buttonKey);
    QFETCH(bool, buttonEnabled);
    QFETCH(QString, nodeReasonKey);
    QFETCH(QString, serviceReasonKey);
    Ui ui(Ui::returning());
    ui.signIn();
    AppController& c = ui.c();
    const VpnStatus status = parseVpnStatus(engineState);
    if (engineState != "disconnected") {
      ui.simulated().forceState(engineState);
      QTRY_COMPARE(c.status(), status);
    }
    if (signingIn) {
      AppControllerTestAccess::of(c)._setActivity(AppController::Activity::signingIn);
      c.notifyListeners();
    }

    QTRY_COMPARE(ui.text("statusText"), ui.app->statusLabel(int(status)));
    QCOMPARE(ui.text("connectButton"), buttonKey.isEmpty() ? QString() : ui.t(buttonKey));
    QCOMPARE(ui.shown("connectSpinner"), buttonKey.isEmpty());
    QCOMPARE(ui.item("connectButton")->isEnabled(), buttonEnabled);
    const bool locked = !nodeReasonKey.isEmpty();
    QCOMPARE(ui.item("nodeDropdown")->isEnabled(), !locked);
    QCOMPARE(ui.item("serviceDropdown")->isEnabled(), !locked);
    QCOMPARE(ui.item("changeUserButton")->isEnabled(), !locked);
    QCOMPARE(ui.shown("nodeLockedHint"), locked);
    QCOMPARE(ui.shown("serviceLockedHint"), locked);
    if (locked) {
      QCOMPARE(ui.text("nodeLockedHint"), ui.t(nodeReasonKey));
      QCOMPARE(ui.text("serviceLockedHint"), ui.t(serviceReasonKey));
    }
    if (signingIn) AppControllerTestAccess::of(c)._setActivity(AppController::Activity::idle);
  }

  // The control stays at the top while the rest of the page scrolls under it.
  void controlStaysWhileThePageScrolls() {
    Ui ui(Ui::returning());
    ui.signIn();
    ui.window->resize(ui.window->minimumSize());
    QTRY_COMPARE(ui.window->contentItem()->size(), QSizeF(ui.window->minimumSize()));
    ui.settle();
    QQuickItem* button = ui.item("connectButton");
    const QPointF before = button->mapToScene(QPointF(0, 0));
    QQuickItem* node = ui.item("nodeDropdown");
    const qreal nodeBefore = node->mapToScene(QPointF(0, 0)).y();
    QQuickItem* view = node;
    while (view && !view->inherits("QQuickFlickable")) view = view->parentItem();
    QVERIFY(view);
    const qreal most = view->property("contentHeight").toReal() - view->height();
    QVERIFY2(most > 0, "the smallest window should leave something to scroll");
    view->setProperty("contentY", most);
    ui.settle();
    QVERIFY(node->mapToScene(QPointF(0, 0)).y() < nodeBefore);
    QCOMPARE(button->mapToScene(QPointF(0, 0)), before);
    const QRectF shown = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    QVERIFY(QRectF(0, 0, ui.window->width(), ui.window->height()).contains(shown));
  }

  // Entries name their protocol once: a name that says it already goes without the line under
  // it. The node chosen carries the mark, and the "add new service" entry stays last.
  void nodeMenuMarksAndNamesTheProtocolOnce_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("detail");
    QTest::newRow("name without the protocol") << "Osaka"
                                               << "ssl"
                                               << "SSL VPN";
    QTest::newRow("name with the protocol") << QString("大阪 · SSL VPN") << "ssl" << QString();
    QTest::newRow("the protocol in other case") << "Osaka (wireguard)"
                                                << "wireguard" << QString();
    QTest::newRow("the short name as a word") << QString("上海 · SSL") << "ssl" << QString();
    QTest::newRow("WireGuard's short name") << "Tokyo-WG-2"
                                            << "wireguard" << QString();
    QTest::newRow("the short name inside a word is no mention") << "Basslake"
                                                                << "ssl"
                                                                << "SSL VPN";
    QTest::newRow("another protocol's name") << "Osaka WireGuard"
                                             << "ssl"
                                             << "SSL VPN";
  }
  void nodeMenuMarksAndNamesTheProtocolOnce() {
    QFETCH(QString, name);
    QFETCH(QString, protocol);
    QFETCH(QString, detail);
    Ui ui(Ui::returning());
    QJsonObject second = ui.backend.node;
    second.insert("id", 2);
    second.insert("name", name);
    second.insert("protocol", protocol);
    ui.backend.liInfo.insert("nodes", QJsonArray{ui.backend.node, second});
    ui.signIn();
    AppController& c = ui.c();

    ui.click("nodeDropdown");
    QTRY_VERIFY(ui.object("nodeMenu")->property("opened").toBool());
    QQuickItem* entry = menuEntry(ui, "nodeMenu", "selectorEntry1");
    QVERIFY(entry);
    QCOMPARE(entry->property("label").toString(), name);
    QCOMPARE(entry->property("detail").toString(), detail);
    QCOMPARE(menuEntry(ui, "nodeMenu", "selectorEntry0")->property("detail").toString(),
             QString("WireGuard"));
    QVERIFY(!entry->property("marked").toBool());
    QVERIFY(menuEntry(ui, "nodeMenu", "selectorAddService"));
    QVERIFY(!menuEntry(ui, "nodeMenu", "selectorEntry2"));
    clickItem(ui, entry);
    QTRY_VERIFY(!ui.object("nodeMenu")->property("visible").toBool());
    QVERIFY(c.selectedNode());
    QCOMPARE(c.selectedNode()->name, name);
    QCOMPARE(ui.object("nodeDropdown")->property("title").toString(), name);
    QCOMPARE(ui.object("nodeDropdown")->property("subtitle").toString(), detail);
    QVERIFY(menuEntry(ui, "nodeMenu", "selectorEntry1")->property("marked").toBool());
    QVERIFY(!menuEntry(ui, "nodeMenu", "selectorEntry0")->property("marked").toBool());
  }
};

QTEST_MAIN(TstConnectedPanel)
#include "tst_connected_panel.moc"
