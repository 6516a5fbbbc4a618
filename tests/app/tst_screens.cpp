#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

#include "app/vpn_app.h"
#include "core/storage/storage_keys.h"
#include "fake_web_view.h"
#include "support/app_controller_test_access.h"
#include "test_util.h"
#include "window_rig.h"

namespace {

// The real window over the real controller, with in-memory stores, the loopback backend and the
// simulated engine. The platform web view is a fake.
struct Ui : WindowRig {
  explicit Ui(QHash<QString, QVariant> preferences = returning())
      : WindowRig(std::move(preferences)) {
    PlatformWebViewController::setDefaultFactory(fakeWebViewFactory(web));
    backend.routes.insert("/api/v1/client/log/upload", [this](const auto&) {
      return uploadFails ? test_support::ScriptedReply::text(404, "not found")
                         : FakeBackend::envelope(QJsonObject{});
    });
  }
  ~Ui() { PlatformWebViewController::setDefaultFactory({}); }

  int depth() const { return stack()->property("depth").toInt(); }
  QString currentScreen() const {
    auto* current = stack()->property("currentItem").value<QObject*>();
    return current ? current->objectName() : QString();
  }
  bool popupShown(const QString& name) const {
    QObject* popup = object(name);
    return popup && popup->property("opened").toBool();
  }
  // Opens a settings row and waits until its screen is on top.
  void openFromSettings(const QString& row, int expectedDepth = 2) {
    app->setTabIndex(2);
    click(row);
    QTRY_COMPARE(depth(), expectedDepth);
    QTRY_VERIFY(!stack()->property("busy").toBool());
  }
  void addService(const QString& id, const QString& url, const QString& user,
                  const QString& name = "Svc", bool active = false) {
    AppControllerTestAccess::of(c())._setServices(
        c().services() + QList{ServiceEntry{id, url, user, name, std::nullopt, active}});
    c().notifyListeners();
  }

  std::shared_ptr<FakeWebScript> web = std::make_shared<FakeWebScript>();
  bool uploadFails = false;
};

}  // namespace

class TstScreens : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QQuickStyle::setStyle("Material"); }

  void settingsRowsOpenTheirScreens_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("titleKey");
    QTest::newRow("split routing") << "settingsSplitRouting"
                                   << "local_split_routing";
    QTest::newRow("services") << "settingsServiceManagement"
                              << "service_management";
    QTest::newRow("logs") << "settingsLogManagement"
                          << "log_management";
  }
  void settingsRowsOpenTheirScreens() {
    QFETCH(QString, row);
    QFETCH(QString, titleKey);
    Ui ui;
    ui.signIn();
    ui.openFromSettings(row);
    auto* page = ui.stack()->property("currentItem").value<QObject*>();
    QVERIFY(page);
    auto* header = page->property("header").value<QObject*>();
    QCOMPARE(header->property("title").toString(), ui.t(titleKey));
    ui.back();
    QCOMPARE(ui.depth(), 1);
  }

  void externalControlSheet() {
    Ui ui;
    ui.signIn();
    ui.app->setTabIndex(2);
    QVERIFY(!ui.c().externalControlEnabled());
    ui.click("settingsExternalControl");
    QTRY_VERIFY(ui.popupShown("externalControlSheet"));
    QVERIFY(!ui.object("externalControlSwitch")->property("checked").toBool());
    ui.click("externalControlSwitch");
    QTRY_VERIFY(ui.c().externalControlEnabled());  // stored by the controller
    QTRY_VERIFY(!ui.popupShown("externalControlSheet"));
    QTRY_VERIFY(!ui.object("externalControlSheet")->property("visible").toBool());
    ui.click("settingsExternalControl");
    QTRY_VERIFY(ui.popupShown("externalControlSheet"));
    QVERIFY(ui.object("externalControlSwitch")->property("checked").toBool());
  }

  void aboutSheetValues() {
    Ui ui;
    ui.signIn();
    ui.app->setTabIndex(2);
    // Without a service description everything is built in.
    LiInfo info = ui.c().liInfo().value_or(LiInfo{});
    AppControllerTestAccess::of(ui.c())._setLiInfo(std::nullopt);
    ui.click("settingsAbout");
    QTRY_VERIFY(ui.popupShown("aboutSheet"));
    QCOMPARE(ui.text("aboutTeam"), ui.t("about_orvel_team"));
    QCOMPARE(ui.text("aboutDescription"), ui.t("about_orvel_desc"));
    QCOMPARE(ui.text("aboutEmail"), build_info::contactEmail());
    QCOMPARE(ui.text("aboutVersion"),
             ui.t("about_version").replace("{version}", build_info::version()));
    QMetaObject::invokeMethod(ui.object("aboutSheet"), "close");
    QTRY_VERIFY(!ui.object("aboutSheet")->property("visible").toBool());

    // A service that gives only its team: the rest is built in.
    info.aboutTeam = QString("Ops Team");
    AppControllerTestAccess::of(ui.c())._setLiInfo(info);
    ui.click("settingsAbout");
    QTRY_VERIFY(ui.popupShown("aboutSheet"));
    QCOMPARE(ui.text("aboutTeam"), QString("Ops Team"));
    QCOMPARE(ui.text("aboutDescription"), ui.t("about_orvel_desc"));
    QCOMPARE(ui.text("aboutEmail"), build_info::contactEmail());
    // A refreshed description while the sheet is open changes nothing on it.
    info.aboutTeam = QString("New Team");
    info.aboutWebsite = ui.backend.url() + "/about";
    AppControllerTestAccess::of(ui.c())._setLiInfo(info);
    ui.c().notifyListeners();
    QCOMPARE(ui.text("aboutTeam"), QString("Ops Team"));
    // Visiting the web site closes the sheet and opens the in-app browser on the built-in address.
    ui.click("aboutVisitWebsite");
    QTRY_VERIFY(!ui.popupShown("aboutSheet"));
    QTRY_COMPARE(ui.currentScreen(), QString("internalBrowserPage"));
    QCOMPARE(ui.object("internalBrowserPage")->property("address").toString(),
             build_info::website());
    QTRY_COMPARE(ui.web->loads, QStringList{build_info::website()});
    QCOMPARE(ui.text("browserTitle"), ui.t("browser_title"));
  }

  void serviceCardsBySituation() {
    Ui ui;
    ui.signIn();
    ui.addService("other", "https://other.example", "bob", "");
    ui.addService("same-address", ui.backend.url(), "carol");
    ui.openFromSettings("settingsServiceManagement");
    QTRY_VERIFY(ui.item("serviceCard_2"));
    // Card 0 is the signed-in service: badge, no "Set as Default", "Delete" while not connected.
    QVERIFY(ui.shown("serviceCard_0Badge"));
    QVERIFY(!ui.shown("serviceCard_0Switch"));
    QVERIFY(ui.shown("serviceCard_0Delete"));
    // An entry without a server name is titled by its address.
    QCOMPARE(ui.text("serviceCard_1Title"), QString("https://other.example"));
    // Same address, other user: not current.
    QVERIFY(!ui.shown("serviceCard_2Badge"));
    QVERIFY(ui.shown("serviceCard_2Switch"));

    ui.simulated().forceState("connected");
    QTRY_COMPARE(ui.c().status(), VpnStatus::connected);
    QTRY_VERIFY(!ui.shown("serviceCard_0Delete"));
    QVERIFY(ui.shown("serviceCard_1Delete"));
    QVERIFY(ui.shown("serviceCard_2Delete"));
    ui.simulated().forceState("disconnected");
    QTRY_VERIFY(ui.shown("serviceCard_0Delete"));

    // "Set as Default" switches to that entry.
    ui.click("serviceCard_1Switch");
    QTRY_COMPARE(ui.c().liUrl(), QString("https://other.example"));
  }

  void modifyDialog() {
    Ui ui;
    ui.signIn();
    const QString id = ui.c().services().first().id;
    ui.openFromSettings("settingsServiceManagement");
    QObject* dialog = ui.object("modifyServiceDialog");

    // A blank user name changes nothing, not even the password.
    ui.click("serviceCard_0Edit");
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(ui.text("modifyUsernameField"), QString("alice"));
    QCOMPARE(ui.text("modifyPasswordField"), QString());
    ui.object("modifyUsernameField")->setProperty("text", "   ");
    ui.object("modifyPasswordField")->setProperty("text", "ignored");
    ui.click("modifyConfirm");
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTest::qWait(50);
    QCOMPARE(ui.c().services().first().username, QString("alice"));
    QCOMPARE(run(ui.secure().read(storage_keys::servicePassword(id))), QString("alice-pw"));

    // Cancel changes nothing either.
    ui.click("serviceCard_0Edit");
    QTRY_VERIFY(dialog->property("opened").toBool());
    ui.object("modifyUsernameField")->setProperty("text", "dave");
    ui.click("modifyCancel");
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(ui.c().services().first().username, QString("alice"));

    // A new name (trimmed) and a new password: both saved; the card is no longer current.
    ui.click("serviceCard_0Edit");
    QTRY_VERIFY(dialog->property("opened").toBool());
    ui.object("modifyUsernameField")->setProperty("text", "  alice2 ");
    ui.object("modifyPasswordField")->setProperty("text", "new-pw");
    ui.click("modifyConfirm");
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTRY_COMPARE(ui.c().services().first().username, QString("alice2"));
    QTRY_COMPARE(run(ui.secure().read(storage_keys::servicePassword(id))), QString("new-pw"));
    QTRY_VERIFY(!ui.shown("serviceCard_0Badge"));
    QVERIFY(ui.shown("serviceCard_0Switch"));

    // An empty password keeps the saved one.
    ui.click("serviceCard_0Edit");
    QTRY_VERIFY(dialog->property("opened").toBool());
    ui.object("modifyUsernameField")->setProperty("text", "alice3");
    ui.click("modifyConfirm");
    QTRY_COMPARE(ui.c().services().first().username, QString("alice3"));
    QTest::qWait(50);
    QCOMPARE(run(ui.secure().read(storage_keys::servicePassword(id))), QString("new-pw"));
  }

  void deleteDialogAndEmptyList() {
    Ui ui;
    ui.signIn();
    ui.openFromSettings("settingsServiceManagement");
    QObject* dialog = ui.object("deleteServiceDialog");
    ui.click("serviceCard_0Delete");
    QTRY_VERIFY(dialog->property("opened").toBool());
    ui.click("deleteServiceDialogCancel");
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(ui.c().services().size(), 1);

    // The current service can be deleted while not connected.
    ui.click("serviceCard_0Delete");
    QTRY_VERIFY(dialog->property("opened").toBool());
    ui.click("deleteServiceDialogConfirm");
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTRY_COMPARE(ui.c().services().size(), 0);
    QTRY_VERIFY(ui.shown("noServices"));
    QCOMPARE(ui.app->screen(), QString("home"));

    // "Add Service" closes the screen and opens the wizard.
    ui.click("addServiceEntryButton");
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
  }

  void plusButtonOpensTheWizard() {
    Ui ui;
    ui.signIn();
    ui.openFromSettings("settingsServiceManagement");
    ui.click("serviceAddButton");
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    // Closing the wizard shows the home, not the management screen.
    ui.app->closeAddService();
    QTRY_COMPARE(ui.app->screen(), QString("home"));
    QTRY_VERIFY(ui.stack());
    QCOMPARE(ui.depth(), 1);
  }

  void logManagement() {
    Ui ui;
    ui.signIn();
    ui.openFromSettings("settingsLogManagement");
    QObject* page = ui.stack()->property("currentItem").value<QObject*>();
    const QString report = page->property("report").toString();
    QVERIFY(report.contains("用户: alice"));
    QVERIFY(ui.shown("logReportView"));
    QVERIFY(!ui.shown("logEmpty"));

    // The report follows the controller.
    AppControllerTestAccess::of(ui.c())._setLastError(QString("连接失败: x"));
    ui.c().notifyListeners();
    QVERIFY(page->property("report").toString().contains("最后错误: 连接失败: x"));

    // Clearing asks first; Confirm shows the notice and a fresh report.
    ui.click("logClearButton");
    QTRY_VERIFY(ui.object("logClearDialog")->property("opened").toBool());
    ui.click("logClearDialogConfirm");
    QTRY_VERIFY(ui.shown("logNotice"));
    QCOMPARE(ui.text("logNotice"), ui.t("log_cleared"));
    QVERIFY(ui.shown("logReportView"));
    QVERIFY(page->property("report").toString().startsWith("=== Varrowmede 日志 ==="));

    // A blank report: the empty state, and nothing to clear.
    page->setProperty("report", "  \n");
    QVERIFY(ui.shown("logEmpty"));
    QVERIFY(!ui.shown("logReportView"));
    QVERIFY(!ui.item("logClearButton")->isEnabled());
    QVERIFY(ui.item("logUploadOpenButton")->isEnabled());
  }

  // Text from the server is shown as it is: markup in it makes no link and no formatting.
  void serverTextWithMarkupStaysText() {
    Ui ui;
    ui.signIn();
    const QString markup = QStringLiteral(
        "<a href=\"https://evil.example/\">点这里点这里点这里点这里点这里点这里</a><img "
        "src=\"x\">");
    AppControllerTestAccess::of(ui.c())._setLastError(markup);
    ui.c().notifyListeners();
    QTRY_VERIFY(ui.shown("errorLine"));
    QQuickItem* line = ui.item("errorLine");
    // No point of the line leads anywhere.
    QStringList links;
    for (qreal y = 1; y < line->height(); y += 4) {
      for (qreal x = 1; x < line->width(); x += 4) {
        QString link;
        QVERIFY(QMetaObject::invokeMethod(line, "linkAt", Q_RETURN_ARG(QString, link),
                                          Q_ARG(qreal, x), Q_ARG(qreal, y)));
        if (!link.isEmpty()) links.append(link);
      }
    }
    QCOMPARE(links, QStringList());

    // The report shows the same line, escaped: its text is the markup itself.
    ui.openFromSettings("settingsLogManagement");
    QQuickItem* report = nullptr;
    QTRY_VERIFY((report = ui.item("logReportText")));
    QString shown;
    const int length = report->property("length").toInt();
    QVERIFY(QMetaObject::invokeMethod(report, "getText", Q_RETURN_ARG(QString, shown),
                                      Q_ARG(int, 0), Q_ARG(int, length)));
    QVERIFY2(shown.contains(markup), qPrintable(shown));
  }

  void logUploadPreselectsTheActiveService_data() {
    QTest::addColumn<int>("active");  // index of the active entry, -1 for none
    QTest::addColumn<int>("selected");
    QTest::newRow("second active") << 1 << 1;
    QTest::newRow("none active") << -1 << 0;
  }
  void logUploadPreselectsTheActiveService() {
    QFETCH(int, active);
    QFETCH(int, selected);
    Ui ui;
    ui.signIn();
    AppControllerTestAccess::of(ui.c())._setServices({});
    for (int i = 0; i < 3; ++i) {
      ui.addService(QString("s%1").arg(i), QString("https://svc%1.example").arg(i), "u",
                    i == 2 ? QString() : QString("Svc %1").arg(i), i == active);
    }
    ui.openFromSettings("settingsLogManagement");
    ui.click("logUploadOpenButton");
    QTRY_COMPARE(ui.depth(), 3);
    for (int i = 0; i < 3; ++i) {
      QTRY_VERIFY(ui.item(QString("logServiceCard_%1").arg(i)));
      QCOMPARE(ui.object(QString("logServiceCard_%1").arg(i))->property("selected").toBool(),
               i == selected);
    }
    QCOMPARE(ui.text("logServiceCard_2"), QString("https://svc2.example (u)"));
    QCOMPARE(ui.text("logServiceCard_0"), QString("Svc 0 (u)"));
  }

  void logUpload() {
    Ui ui;
    ui.signIn();
    ui.addService("other", "https://other.example", "bob");
    ui.openFromSettings("settingsLogManagement");
    ui.click("logUploadOpenButton");
    QTRY_COMPARE(ui.depth(), 3);
    QTRY_VERIFY(!ui.stack()->property("busy").toBool());
    QVERIFY(!ui.shown("logUploadResult"));
    QVERIFY(ui.object("logUploadAboutBox")->property("visible").toBool());  // open at first

    // The chosen service's address travels with the report.
    ui.click("logServiceCard_1");
    QTRY_VERIFY(ui.object("logServiceCard_1")->property("selected").toBool());
    ui.click("logUploadButton");
    QTRY_VERIFY(ui.shown("logUploadResult"));
    QCOMPARE(ui.text("logUploadResultText"), ui.t("settings_log_upload_success"));
    const auto uploads = ui.backend.requests("/api/v1/client/log/upload");
    QCOMPARE(uploads.size(), 1);
    QCOMPARE(uploads.first().header("X-Li-Domain"), QByteArray("https://other.example"));

    // Leaving and coming back hides the earlier result.
    ui.back();
    QCOMPARE(ui.depth(), 2);
    ui.click("logUploadOpenButton");
    QTRY_COMPARE(ui.depth(), 3);
    QTRY_VERIFY(!ui.stack()->property("busy").toBool());
    QVERIFY(!ui.shown("logUploadResult"));

    // A failing upload says so.
    ui.uploadFails = true;
    ui.click("logUploadButton");
    QTRY_VERIFY(ui.shown("logUploadResult"));
    QCOMPARE(ui.text("logUploadResultText"), ui.t("settings_log_upload_fail"));

    // While an upload runs the button shows the spinner and cannot be pressed.
    AppControllerTestAccess::of(ui.c())._setLogUploading(true);
    ui.c().notifyListeners();
    QVERIFY(!ui.item("logUploadButton")->isEnabled());
    QVERIFY(ui.shown("logUploadSpinner"));
    AppControllerTestAccess::of(ui.c())._setLogUploading(false);
    // Without a session token the button stays disabled.
    AppControllerTestAccess::of(ui.c())._signOut();
    ui.c().notifyListeners();
    QVERIFY(!ui.item("logUploadButton")->isEnabled());
  }

  void splitRouting() {
    Ui ui;
    ui.signIn();
    ui.openFromSettings("settingsSplitRouting");
    QObject* toggle = ui.object("splitToggle");
    QVERIFY(toggle->property("checked").toBool());
    // The switch moves at once, and keeps following the controller afterwards.
    ui.click("splitToggle");
    QVERIFY(!ui.c().splitRoutingEnabled());
    QVERIFY(!toggle->property("checked").toBool());
    run(ui.c().setSplitRoutingEnabled(true));
    QVERIFY(toggle->property("checked").toBool());
    // Allowing the local network is kept for the next connect, and the row says when it applies.
    QObject* allowLan = ui.object("allowLanToggle");
    QVERIFY(allowLan->property("checked").toBool());
    QCOMPARE(ui.text("allowLanDescription"), ui.t("allow_lan_toggle_desc"));
    ui.click("allowLanToggle");
    QVERIFY(!allowLan->property("checked").toBool());
    QVERIFY(!ui.c().allowLocalNetwork());
    QTRY_COMPARE(ui.prefs().values.value("allow_local_network"), QVariant(false));
    run(ui.c().setAllowLocalNetwork(true));
    QVERIFY(allowLan->property("checked").toBool());
    QVERIFY(!ui.object("splitAboutBox")->property("visible").toBool());  // collapsed at first
    ui.click("splitAboutToggle");
    QTRY_VERIFY(ui.object("splitAboutBox")->property("visible").toBool());

    ui.click("customRouteListRow");
    QTRY_COMPARE(ui.depth(), 3);
    QTRY_VERIFY(!ui.stack()->property("busy").toBool());
    QVERIFY(ui.shown("splitEmpty"));
    QVERIFY(!ui.shown("splitRouteList"));

    ui.click("addCustomRouteRow");
    QTRY_COMPARE(ui.depth(), 4);
    QTRY_VERIFY(!ui.stack()->property("busy").toBool());
    // An empty target is refused and the form stays.
    ui.click("addRouteButton");
    QTRY_VERIFY(ui.shown("splitNotice"));
    QCOMPARE(ui.text("splitNotice"), ui.t("err_split_invalid"));
    QCOMPARE(ui.depth(), 4);
    ui.object("routeNameField")->setProperty("text", " Office ");
    ui.object("routeTargetField")->setProperty("text", " 10.0.0.* ");
    ui.click("addRouteButton");
    QTRY_COMPARE(ui.depth(), 3);
    QTRY_VERIFY(ui.shown("splitRouteList"));
    QTRY_VERIFY(ui.item("splitRouteTitle_0"));
    QCOMPARE(ui.text("splitRouteTitle_0"), QString("Office  10.0.0.*"));

    // A duplicate target is refused with its own text, the typed texts kept.
    ui.click("addCustomRouteRow");
    QTRY_COMPARE(ui.depth(), 4);
    QTRY_VERIFY(!ui.stack()->property("busy").toBool());
    ui.object("routeTargetField")->setProperty("text", "10.0.0.*");
    ui.click("addRouteButton");
    QTRY_VERIFY(ui.shown("splitNotice"));
    QCOMPARE(ui.text("splitNotice"), ui.t("err_split_duplicate"));
    QCOMPARE(ui.text("routeTargetField"), QString("10.0.0.*"));
    ui.object("routeTargetField")->setProperty("text", "192.168.1.1");
    ui.click("addRouteButton");
    QTRY_COMPARE(ui.depth(), 3);
    QTRY_VERIFY(ui.item("splitRouteTitle_1"));
    QCOMPARE(ui.text("splitRouteTitle_1"), QString("192.168.1.1"));  // no name: target alone

    // Delete removes at once, without a question.
    ui.click("splitRouteDelete_0");
    QTRY_COMPARE(ui.c().splitRoutes().size(), 1);
    QCOMPARE(ui.c().splitRoutes().first().target, QString("192.168.1.1"));
    QTRY_COMPARE(ui.text("splitRouteTitle_0"), QString("192.168.1.1"));
  }
};

QTEST_MAIN(TstScreens)
#include "tst_screens.moc"
