/*
 * Drives the application's window through a test rig: a case signs in against a fake backend,
 * clicks items found by object name and compares the screen, texts, dialogs and emitted signals
 * that follow. State the user cannot reach by clicking is put into the controller or the simulated
 * engine directly, and the controller then has to be told to notify before the window is judged. A
 * case builds its own rig, so preferences and backend routes do not carry over, but the interface
 * language is shared by the process and has to be put back by a case that changes it. Most waiting
 * is done with the QTRY macros, which keep the event loop running; a plain QCOMPARE or QVERIFY
 * marks a result that must already hold at that moment.
 */
#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

#include "core/i18n/app_strings.h"
#include "core/models/vpn_status.h"
#include "engine/engine_host.h"
#include "support/app_controller_test_access.h"
#include "window_rig.h"

using Ui = WindowRig;

// Takes the addresses the program asks the desktop to open.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // In order of arrival, with repeats kept, so the size tells how many times an address was handed
  // over.
  QList<QUrl> urls;
 public slots:
  // Has to stay a slot taking one QUrl: QDesktopServices finds it by the name "open" at run time,
  // so a rename would still compile but record nothing.
  void open(const QUrl& url) { urls.append(url); }
};

namespace {

// Lets the cases pass the rig itself. The first argument picks the overload that takes a window,
// so this does not call itself.
bool reachable(WindowRig& ui, QQuickItem* item) {
  return reachable(ui.window, item);
}

}  // namespace

// QtTest runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name without it. A failed check returns from the slot
// at once, so clean-up that must happen anyway belongs in a destructor or a scope guard.
class TstWindow : public QObject {
  Q_OBJECT

 private slots:
  // The style has to be chosen before any Qt Quick Controls QML is loaded. initTestCase runs ahead
  // of the cases, so no rig has loaded its window yet.
  void initTestCase() { QQuickStyle::setStyle("Material"); }

  // Starts with no stored preferences, which makes this a first run, then follows the tutorial to
  // its last step and on into the wizard.
  void firstRunTutorialThenWizardWithPrompt() {
    Ui ui;
    QTRY_COMPARE(ui.app->screen(), QString("tutorial"));
    QTRY_VERIFY(ui.item("tutorialNext"));
    QCOMPARE(ui.text("tutorialNext"), QString("下一步"));
    ui.click("tutorialNext");
    QTRY_COMPARE(ui.app->tutorialStep(), 1);
    ui.click("tutorialNext");
    QTRY_COMPARE(ui.text("tutorialNext"), QString("开始使用"));
    // Reaching the last step is not enough to count as seen; the flag is stored once the last
    // button is pressed. Someone who quits here would get the tutorial again.
    QVERIFY(!ui.prefs().values.contains("tutorial_seen"));
    ui.click("tutorialNext");
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    QTRY_VERIFY(ui.prefs().values.value("tutorial_seen").toBool());
    // Checked before the dialog is answered: the prompt counts as given once it is due, whatever
    // the user then does with it.
    QVERIFY(ui.prefs().values.value("external_control_prompted").toBool());
    // The one-time prompt comes over the wizard; OK switches external control on.
    QObject* dialog = nullptr;
    // The macro repeats its expression until it holds, so the lookup and assignment run again
    // until the dialog exists. The inner parentheses mark the assignment as intended.
    QTRY_VERIFY((dialog = ui.object("externalControlDialog")));
    QTRY_VERIFY(dialog->property("visible").toBool());
    // Accepts through the dialog's own method, which does the work of its OK button without having
    // to find that button.
    QMetaObject::invokeMethod(dialog, "accept");
    QTRY_VERIFY(ui.c().externalControlEnabled());
  }

  // The smallest window fits a 1366×768 screen at 200 % (683×384 logical pixels, less the panels),
  // and there each screen's content and its way forward are on screen or scroll into view. The
  // suite also runs at other scale factors (see the tests' CMake file).
  void smallestWindowKeepsEveryScreenUsable() {
    // With the external control prompt marked as given, no dialog covers the wizard. The tutorial
    // flag is left out, so the walk still begins at the tutorial.
    Ui ui({{"external_control_prompted", true}});
    // Half of 1366 is 683 and half of 768 is 384; the height limit of 340 leaves 44 logical pixels
    // for the panels.
    QVERIFY(ui.window->minimumHeight() <= 340 && ui.window->minimumWidth() <= 683);
    ui.window->resize(ui.window->minimumSize());
    // A resize may take effect later, through the window system. Judging what is reachable before
    // the content has the new size would test the old layout.
    QTRY_COMPARE(ui.window->contentItem()->size(), QSizeF(ui.window->minimumSize()));
    QTRY_COMPARE(ui.app->screen(), QString("tutorial"));
    for (const char* name : {"tutorialText", "tutorialNext", "tutorialSkip"}) {
      QTRY_VERIFY(ui.item(name));
      // The name is the failure message, since the line number is the same for the whole loop.
      QTRY_VERIFY2(reachable(ui, ui.item(name)), name);
    }
    ui.click("tutorialSkip");
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    for (const char* name : {"addressField", "passwordField", "wizardSubmit"}) {
      QTRY_VERIFY(ui.item(name));
      QTRY_VERIFY2(reachable(ui, ui.item(name)), name);
    }
    ui.signIn();
    for (const char* name : {"connectButton", "navConnect", "navSettings"}) {
      QTRY_VERIFY(ui.item(name));
      QTRY_VERIFY2(reachable(ui, ui.item(name)), name);
    }
  }

  void skipEndsTheTutorialAtOnce() {
    Ui ui;
    QTRY_VERIFY(ui.item("tutorialSkip"));
    ui.click("tutorialSkip");
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    QTRY_VERIFY(ui.prefs().values.value("tutorial_seen").toBool());
  }

  void wizardSteps() {
    // These preferences belong to a user past the tutorial, so the wizard is the first screen.
    Ui ui(Ui::returning());
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    AddServicePageState* wizard = ui.app->wizard();
    QVERIFY(!ui.shown("wizardBack"));  // no way out without a session

    // Submitting untouched fields must be refused with a message about the empty fields.
    ui.click("wizardSubmit");
    QTRY_VERIFY(ui.shown("errorView"));
    QCOMPARE(ui.text("wizardErrorText"), QString("服务地址、用户名、密码不能为空"));
    ui.click("wizardRetry");
    QTRY_VERIFY(ui.shown("addressField"));

    // The blanks around the address are deliberate: the form must keep them as typed, while the
    // session's address at the end of this case must be without them.
    wizard->setAddress("  " + ui.backend.url() + "  ");
    wizard->setUsername("alice");
    wizard->setPassword("wrong");
    ui.click("wizardSubmit");
    QTRY_VERIFY(ui.shown("errorView"));
    QCOMPARE(ui.text("wizardErrorText"), QString("登录失败: 用户认证 失败: 用户名或密码错误"));
    ui.click("wizardRetry");
    QTRY_VERIFY(ui.shown("addressField"));
    QCOMPARE(ui.text("addressFieldInput"), "  " + ui.backend.url() + "  ");  // kept on Retry
    QCOMPARE(ui.text("usernameFieldInput"), QString("alice"));

    // Kept so that the real probe can be put back before the last attempt, which would otherwise
    // stop at the same network error.
    const AppController::NetworkProbe realProbe = ui.c().networkProbe;
    // Finding no local address is how the probe reports a device without a network. The lambda
    // captures nothing, so its coroutine does not depend on the lambda object staying alive.
    ui.c().networkProbe = [](std::chrono::milliseconds) -> QCoro::Task<QList<QHostAddress>> {
      co_return {};
    };
    ui.click("wizardSubmit");
    // Has to wait for the exact text, because the message of the previous failure may still be
    // there when the button has just been clicked.
    QTRY_COMPARE(ui.text("wizardErrorText"), QString("当前设备网络不可用"));
    ui.click("wizardRetry");
    ui.c().networkProbe = realProbe;

    // Just the password changes; the address and user name are those left over from the failed
    // attempts, so this also shows that Retry leaves a usable form.
    wizard->setPassword("alice-pw");
    QQuickItem* field = ui.item("passwordFieldInput");
    // Key events go to the item with active focus, so without this the Return key would not reach
    // the password field.
    field->forceActiveFocus();
    QTest::keyClick(ui.window, Qt::Key_Return);  // Enter submits
    QTRY_COMPARE(ui.app->screen(), QString("home"));
    // The session uses the address without the blanks that were typed around it.
    QCOMPARE(ui.c().liUrl(), ui.backend.url());
  }

  void wizardOverASessionPassesThroughDone() {
    Ui ui(Ui::returning());
    ui.signIn();
    ui.click("changeUserButton");
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    QTRY_VERIFY(ui.shown("wizardBack"));
    AddServicePageState* wizard = ui.app->wizard();
    // Makes the pause long enough for the polling below to catch the done step before the screen
    // moves on to home.
    wizard->donePause = std::chrono::milliseconds(300);
    wizard->setAddress(ui.backend.url());
    wizard->setUsername("alice");
    wizard->setPassword("alice-pw");
    ui.click("wizardSubmit");
    QTRY_COMPARE(wizard->step(), AddServicePageState::Step::done);
    QVERIFY(ui.shown("addressField"));  // the form stays for the pause
    QCOMPARE(ui.app->screen(), QString("wizard"));
    QTRY_COMPARE(ui.app->screen(), QString("home"));
  }

  // A wrong password while another session is in use is this sign-in's failure: the wizard says
  // so and keeps its fields, and the session in use keeps its own address and user.
  void wizardOverASessionReportsItsOwnFailure() {
    Ui ui(Ui::returning());
    ui.signIn();
    // Remembered before the second attempt, to show at the end that the failed one did not replace
    // it.
    const QString address = ui.c().liUrl();
    ui.click("changeUserButton");
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    AddServicePageState* wizard = ui.app->wizard();
    wizard->setAddress(ui.backend.url());
    // Differs from the signed-in user alice, so a mix-up between the form's values and the
    // session's would show in the last comparisons.
    wizard->setUsername("bob");
    wizard->setPassword("wrong");
    ui.click("wizardSubmit");
    QTRY_VERIFY(ui.shown("errorView"));
    QVERIFY(ui.text("wizardErrorText").startsWith(QString("登录失败: ")));
    QCOMPARE(ui.app->screen(), QString("wizard"));
    ui.click("wizardRetry");
    QTRY_VERIFY(ui.shown("addressField"));
    QCOMPARE(ui.text("usernameFieldInput"), QString("bob"));
    QVERIFY(ui.c().loggedIn());
    QCOMPARE(ui.c().liUrl(), address);
    QCOMPARE(ui.c().username(), QString("alice"));
  }

  // The links hold %URL% where the backend's address goes, since that is known once the rig runs.
  // "login" means signed in straight away, "pending" means the address waits in the wizard, and
  // "ignored" means neither happens.
  void importLinks_data() {
    QTest::addColumn<bool>("externalControl");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("expected");  // "ignored", "pending", "login"
    // The capitals in the scheme and host show that both are matched without regard to case.
    QTest::newRow("credentials")
        << true << false << "TESSAVPN://IMPORT?li_url=%URL%&username=alice&password=alice-pw"
        << "login";
    QTest::newRow("address only") << true << false << "tessavpn://import?li_url=%URL%"
                                  << "pending";
    QTest::newRow("signed in") << true << true << "tessavpn://import?li_url=%URL%"
                               << "ignored";
    QTest::newRow("external control off") << false << false << "tessavpn://import?li_url=%URL%"
                                          << "ignored";
    // Has the right scheme and a usable address, so it is the host alone that makes the link
    // ignored.
    QTest::newRow("other host") << true << false << "tessavpn://add?li_url=%URL%"
                                << "ignored";
    QTest::newRow("no li_url") << true << false << "tessavpn://import?username=a&password=b"
                               << "ignored";
  }
  void importLinks() {
    QFETCH(bool, externalControl);
    QFETCH(bool, signedIn);
    QFETCH(QString, link);
    QFETCH(QString, expected);
    QHash<QString, QVariant> prefs = Ui::returning();
    prefs.insert("external_control_enabled", externalControl);
    Ui ui(prefs);
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    if (signedIn) ui.signIn();
    // A signed-in row has already made a login request, so the check below compares with this
    // count and not with zero.
    const int logins = ui.backend.requests("/api/v1/auth/login").size();
    ui.app->handleLink(link.replace("%URL%", QUrl::toPercentEncoding(ui.backend.url())));
    if (expected == "login") {
      QTRY_COMPARE(ui.app->screen(), QString("home"));
    } else if (expected == "pending") {
      QTRY_COMPARE(ui.text("addressFieldInput"), ui.backend.url());
    } else {
      // An ignored link gives no event to wait for. Running the event loop for 100 ms gives a
      // login started by mistake time to reach the backend.
      QTest::qWait(100);
      QCOMPARE(ui.backend.requests("/api/v1/auth/login").size(), logins);
      QVERIFY(ui.c().pendingLiUrl().isEmpty());
    }
  }

  // A link with an address that matches a saved service also brings that service's password, but
  // text the user has typed stays.
  void pendingAddressFillsOnlyEmptyFields() {
    QHash<QString, QVariant> prefs = Ui::returning();
    prefs.insert("external_control_enabled", true);
    Ui ui(prefs);
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    // Adds to the list already there. The entry's id, "s1", ties it to the password stored below,
    // and its user "bob" is the name that must not replace the typed one.
    AppControllerTestAccess::of(ui.c())._setServices(
        ui.c().services() +
        QList{ServiceEntry{"s1", "svc.example", "bob", "", std::nullopt, false}});
    // Passwords are kept apart from the service list, under a key made from the id. It has to be
    // written before the link arrives, because the link is what triggers the lookup.
    run(ui.app->dependencies()->secureStore->write(storage_keys::servicePassword("s1"), "bob-pw"));
    AddServicePageState* wizard = ui.app->wizard();
    // Typed before the link comes in, so the user name is the one field that is not empty.
    wizard->setUsername("typed");
    ui.app->handleLink("tessavpn://import?li_url=svc.example");
    QTRY_COMPARE(wizard->address(), QString("svc.example"));
    QTRY_COMPARE(wizard->password(), QString("bob-pw"));
    QCOMPARE(wizard->username(), QString("typed"));
    wizard->setAddress("");
    // The pending address is still held after its first use, so a notification fills the emptied
    // field again. The next line checks without waiting, so this must happen within the call.
    ui.c().notifyListeners();
    QCOMPARE(wizard->address(), QString("svc.example"));  // filled in again
  }

  // A returning user's automatic sign-in shows as such; when it fails, the wizard opens filled
  // in with the saved service and shows the error.
  void returningUserSignsInAtStart_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("screenAfter");
    QTest::newRow("signed in") << "alice-pw"
                               << "home";
    QTest::newRow("password changed") << "old-pw"
                                      << "wizard";
  }

  void returningUserSignsInAtStart() {
    QFETCH(QString, password);
    QFETCH(QString, screenAfter);
    // The start is held back because the saved service needs the backend's address, which exists
    // once the rig is built, and the slow route must be in place before the first request.
    Ui ui(Ui::returning(), Ui::Start::later);
    ui.initialPreferences.insert(
        "saved_services", QString(R"([{"id":"a","liUrl":"%1","username":"alice","isActive":true}])")
                              .arg(ui.backend.url()));
    // The end of the key is the id "a" of the saved service above; with another id the password
    // would not be found.
    ui.initialSecrets.insert("svc_pwd_a", password);
    // The answer comes slowly, so the sign-in is still running when the window has started.
    const auto signIn = ui.backend.routes.value("/api/v1/auth/login");
    // Wraps the original handler, taken by value because inserting under the same path replaces
    // it. The answer is the same, just slow.
    ui.backend.routes.insert("/api/v1/auth/login", [signIn](const auto& request) {
      test_support::ScriptedReply reply = signIn(request);
      // Fifteen pieces of eight blanks go ahead of the body at 200 ms intervals, which delays it
      // by about 3 seconds. Blanks before a JSON value are allowed, so the answer still parses.
      for (int i = 0; i < 15; ++i) reply.chunks.append(QByteArray(8, ' '));
      reply.chunks.append(reply.body);
      reply.chunkInterval = std::chrono::milliseconds(200);
      return reply;
    });
    QStringList screens;
    // Connected before the start so that the first screen is recorded too. Other state changes
    // raise the same signal, so a screen is noted when it differs from the last one.
    QObject::connect(ui.app.get(), &VpnApp::stateChanged, [&] {
      if (screens.isEmpty() || screens.last() != ui.app->screen()) screens.append(ui.app->screen());
    });
    ui.app->start();
    QTRY_COMPARE(ui.app->screen(), QString("signingIn"));
    QTRY_VERIFY(ui.shown("signingInText"));
    QCOMPARE(ui.text("signingInText"), ui.t("login_busy"));
    // The slowed answer takes about 3 seconds by itself, so the limit is raised above the macro's
    // default of 5 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(ui.app->screen(), screenAfter, 10000);
    // Shows that the wizard did not flash up early. For "home" it must be absent, giving -1; for
    // "wizard" its first appearance must be the last entry, so in a list of signingIn and wizard
    // it is index 1, which is 2 - 1.
    QCOMPARE(screens.indexOf("wizard"), screenAfter == "wizard" ? screens.size() - 1 : -1);
    if (screenAfter == "wizard") {
      AddServicePageState* wizard = ui.app->wizard();
      QCOMPARE(wizard->address(), ui.backend.url());
      QCOMPARE(wizard->username(), QString("alice"));
      // The rejected password is not offered again, while the address and user name are.
      QVERIFY(wizard->password().isEmpty());
      QCOMPARE(wizard->step(), AddServicePageState::Step::error);
      QVERIFY(wizard->errorText().contains("用户名或密码错误"));
    }
  }

  // Pushed messages raise the settings tab's badge until the user reads them on their screen:
  // newest first, with their time, and a link opens in the app's browser, signed in when the
  // message says so.
  void pushedMessagesCanBeRead() {
    Ui ui(Ui::returning());
    ui.backend.liInfo.insert("web_whitelist", QJsonArray{"https://svc.example"});
    ui.signIn();
    // Builds a message with a fixed local time. An empty address becomes no address at all, which
    // is different from a link that cannot be opened.
    const auto message = [](const QString& id, const QString& text, const QString& url,
                            bool carry) {
      return PushMessage{id, text, url.isEmpty() ? std::nullopt : std::optional<QString>(url),
                         carry,
                         LocalDateTime::fromLocal(QDateTime(QDate(2026, 12, 1), QTime(9, 30)))};
    };
    // Listed newest first, the order the rows are expected in: row 0 has an https link to be
    // opened signed in, row 1 an ftp link that must be refused.
    AppControllerTestAccess::of(ui.c())._setMessages(
        {message("m2", "newer", "https://svc.example/notice", true),
         message("m1", "older", "ftp://svc.example/x", false)});
    ui.c().notifyListeners();
    QTRY_VERIFY(ui.shown("navSettingsBadge"));
    QCOMPARE(ui.object("navSettingsBadge")->property("count").toInt(), 2);

    ui.click("navSettings");
    ui.click("settingsMessages");
    QObject* list = nullptr;
    QTRY_VERIFY((list = ui.object("messagesList")));
    QTRY_COMPARE(list->property("count").toInt(), 2);
    // Opening the list is what marks the messages as read; no click on a row is needed.
    QTRY_VERIFY(!ui.shown("navSettingsBadge"));
    QVERIFY(!ui.shown("messagesEmpty"));

    QSignalSpy browser(ui.app.get(), &VpnApp::browserRequested);
    auto* view = qobject_cast<QQuickItem*>(list);
    // A list view makes its rows as they are needed and returns null for one not yet made, so the
    // row is looked up afresh on each call and the result may be null.
    const auto rowOpen = [&](int row) {
      QQuickItem* card = nullptr;
      QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, card),
                                Q_ARG(int, row));
      return card ? Ui::findItem(card, "messageOpen") : nullptr;
    };
    QTRY_VERIFY(rowOpen(0) && rowOpen(0)->isVisible());
    // Raises the button's clicked signal by name. The handlers run within the call, so the spy is
    // read right after it.
    QMetaObject::invokeMethod(rowOpen(0), "clicked");
    QCOMPARE(browser.size(), 1);
    const QUrl opened(browser.first().first().toString());
    QCOMPARE(opened.host(), QString("svc.example"));
    QVERIFY(opened.query().contains("token="));  // the message asked to be signed in

    QMetaObject::invokeMethod(rowOpen(1), "clicked");
    // The count is still 1 from row 0, so the refused ftp link raised no request; the user gets a
    // notice in its place.
    QCOMPARE(browser.size(), 1);
    QTRY_COMPARE(ui.text("messagesNotice"), ui.t("messages_cannot_open"));

    // One more while the screen is open is read at once.
    AppControllerTestAccess::of(ui.c())._setMessages(
        {message("m3", "newest", "", false),
         message("m2", "newer", "https://svc.example/notice", true),
         message("m1", "older", "ftp://svc.example/x", false)});
    ui.c().notifyListeners();
    QTRY_COMPARE(list->property("count").toInt(), 3);
    QVERIFY(!ui.shown("navSettingsBadge"));
  }

  void closeWhileDisconnectedExits() {
    Ui ui(Ui::returning());
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    // The spy must exist before the window closes, because the signal is raised during the close
    // and checked without waiting.
    QSignalSpy exit(ui.app.get(), &VpnApp::exitRequested);
    ui.window->close();
    QCOMPARE(exit.count(), 1);
    QCOMPARE(exit.first().first().toInt(), 0);
  }

  void updateDialogAfterSignIn_data() {
    QTest::addColumn<bool>("required");
    QTest::newRow("optional") << false;
    QTest::newRow("required") << true;
  }

  void updateDialogAfterSignIn() {
    QFETCH(bool, required);
    Ui ui(Ui::returning());
    // Has to be in place before signing in, because the sign-in is what sets off the version
    // check.
    ui.backend.routes.insert("/api/v1/client/version/check", [required](const auto&) {
      return FakeBackend::envelope(QJsonObject{{"latest_version", "9.9.9"},
                                               {"is_required", required},
                                               {"download_url", "https://example.com/dl"}});
    });
    ui.signIn();
    QObject* dialog = nullptr;
    QTRY_VERIFY((dialog = ui.object("updateDialog")));
    QTRY_VERIFY(dialog->property("visible").toBool());
    QVERIFY(ui.text("updateContent").contains("9.9.9"));
    QCOMPARE(ui.shown("updateRequired"), required);
    // The two are opposites: a required update shows its notice and offers no way to put it off,
    // so the dismissal below applies to the optional row alone.
    QCOMPARE(ui.shown("updateLater"), !required);
    if (!required) {
      ui.click("updateLater");
      QTRY_VERIFY(!dialog->property("visible").toBool());
    }
  }

  // The download button hands the server's address to the desktop only when it is https.
  void updateDownloadOpensOnlyHttps_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << "https://example.com/dl?token=t0ken-secret" << true;
    QTest::newRow("https in capitals") << "HTTPS://example.com/dl" << true;
    QTest::newRow("http") << "http://example.com/dl?token=t0ken-secret" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("custom scheme") << "varrowmede-test://run?token=t0ken-secret" << false;
    // Here the scheme is right but the host is empty, so a check of the scheme alone would not be
    // enough.
    QTest::newRow("https without host") << "https:///dl" << false;
  }
  void updateDownloadOpensOnlyHttps() {
    QFETCH(QString, address);
    QFETCH(bool, opened);
    // Every scheme of the table goes to this recorder instead of the desktop.
    UrlRecorder recorder;
    const QStringList schemes{"https", "http", "javascript", "file", "varrowmede-test"};
    for (const QString& scheme : schemes)
      QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    // Also runs when a check fails and returns early. It is declared after the recorder and the
    // scheme list, so it is destroyed first, while the handlers' target and the list it refers to
    // still exist.
    const auto unset = qScopeGuard([&schemes] {
      for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
    });
    // Started before the rig so that the lines logged while the window starts are covered too.
    LogCapture log;

    Ui ui(Ui::returning());
    ui.backend.routes.insert("/api/v1/client/version/check", [address](const auto&) {
      return FakeBackend::envelope(QJsonObject{
          {"latest_version", "9.9.9"}, {"is_required", false}, {"download_url", address}});
    });
    ui.signIn();
    QObject* dialog = nullptr;
    QTRY_VERIFY((dialog = ui.object("updateDialog")));
    QTRY_VERIFY(dialog->property("visible").toBool());
    ui.click("updateDownload");
    // The dialog closes whether the address is opened or refused, so its closing is a point both
    // kinds of row can wait for.
    QTRY_VERIFY(!dialog->property("visible").toBool());

    QCOMPARE(recorder.urls.size(), opened ? 1 : 0);
    // QUrl turns the scheme into lower case, so the row written "HTTPS" compares equal as well.
    if (opened) QCOMPARE(recorder.urls.first().scheme(), QString("https"));
    QCOMPARE(log.count("update link refused"), opened ? 0 : 1);
    QVERIFY(!log.lines.join('\n').contains("t0ken-secret"));
  }

  // Closes the window three times and gives a different answer each time: cancel and minimize must
  // leave the program running, and exit must end it with code 0.
  void closeWhileConnectedAsks() {
    Ui ui(Ui::returning());
    ui.signIn();
    ui.simulated().forceState("connected");
    QTRY_COMPARE(ui.c().status(), VpnStatus::connected);
    // The title tells the state.
    QTRY_COMPARE(ui.window->title(),
                 ui.t("app_title") + " · " + ui.app->statusLabel(int(VpnStatus::connected)));
    QSignalSpy exit(ui.app.get(), &VpnApp::exitRequested);
    // The dialog is made when first asked for.
    QVERIFY(!ui.object("closeDialog"));

    ui.window->close();
    QObject* dialog = nullptr;
    QTRY_VERIFY((dialog = ui.object("closeDialog")));
    QTRY_VERIFY(dialog->property("visible").toBool());
    ui.click("closeDialogCancel");
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(exit.count(), 0);

    ui.window->close();
    // The pointer from the first close is used again, so the dialog has to be one object that is
    // hidden and shown, not made anew.
    QTRY_VERIFY(dialog->property("visible").toBool());
    ui.click("closeDialogMinimize");
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(exit.count(), 0);
    // Minimizing must leave the tunnel up, not merely avoid the exit.
    QCOMPARE(ui.simulated().state(), QString("connected"));

    ui.window->close();
    QTRY_VERIFY(dialog->property("visible").toBool());
    ui.click("closeDialogExit");
    QTRY_COMPARE(exit.count(), 1);
    QCOMPARE(exit.first().first().toInt(), 0);
  }

  // The language row: every screen shows the new language at once, the choice is kept, and a
  // saved choice applies from the start; so do the failures the lower layers and the engine write.
  void languageRowSwitchesTheWindow() {
    QHash<QString, QVariant> preferences = Ui::returning();
    Ui ui(preferences);
    ui.signIn();
    // Both tables are fetched by language and not through the current setting, so the expected
    // texts stay put while the window switches.
    const AppStrings& en = AppStrings::forLocale(AppLocale::en);
    const AppStrings& zh = AppStrings::forLocale(AppLocale::zh);
    QCOMPARE(ui.text("navSettings"), zh.value("nav_settings"));
    ui.click("navSettings");
    ui.click("settingsLanguage");
    ui.click("language_en");
    QTRY_COMPARE(ui.text("navSettings"), en.value("nav_settings"));
    QCOMPARE(ui.app->tabIndex(), 2);  // still on the settings
    QTRY_COMPARE(ui.text("settingsLanguage"),
                 en.value("settings_language") + " · " + en.value("language_en"));
    QCOMPARE(ui.window->title(), en.value("app_title") + " · " +
                                     vpnStatusLabel(VpnStatus::disconnected, AppLocale::en));
    QTRY_COMPARE(ui.prefs().values.value("language").toString(), QString("en"));

    // Makes the next connect fail at once with a known engine text, to see in which language the
    // failure is put together.
    ui.simulated().knobs.connectOutcome = SimulatedEngine::ConnectOutcome::endsInError;
    ui.simulated().knobs.lastErrorText = "SSL_CONNECT_FAILED: no route";
    ui.simulated().knobs.connectDelayMs = 0;
    run(ui.c().connect());
    // Three parts are expected: the translated general failure, the translated reason, and the
    // engine's own text in brackets. The reason's key is the code before the colon in lower case,
    // so SSL_CONNECT_FAILED gives engine_err_ssl_connect_failed.
    QCOMPARE(ui.c().lastError().value_or(QString()), en.value("err_connect_failed") + ": " +
                                                         en.value("engine_err_ssl_connect_failed") +
                                                         " (SSL_CONNECT_FAILED: no route)");
    // The switch also reaches the process-wide default strings, which code without a window uses
    // for its messages.
    QCOMPARE(AppStrings::defaults().locale(), AppLocale::en);

    ui.click("settingsLanguage");
    ui.click("language_zh");
    QTRY_COMPARE(ui.text("navSettings"), zh.value("nav_settings"));
    QCOMPARE(AppStrings::defaults().locale(), AppLocale::zh);

    // This is the case's own copy, unchanged by the choices made in the first window, so the
    // language has to be added for the second rig to start in English.
    preferences.insert("language", "en");
    Ui saved(preferences);
    QTRY_COMPARE(saved.app->language(), QString("en"));
    QTRY_COMPARE(saved.app->screen(), QString("wizard"));
    saved.app->chooseLanguage("zh");  // the next case starts in the default again
  }

  void unknownEngineSettingStopsTheStart() {
    // A misspelled engine setting has to be reported as it was written, not replaced silently by
    // some other engine.
    Ui ui(Ui::returning(), Ui::Start::now, "simulatd");
    QTRY_VERIFY(ui.shown("startErrorText"));
    QVERIFY(ui.text("startErrorText").startsWith(ui.t("err_engine_setting")));
    QVERIFY(ui.text("startErrorText").contains("\"simulatd\""));
    // The start stops before a controller exists, so nothing in this case may go through the rig's
    // controller.
    QVERIFY(!ui.app->controller());
    QSignalSpy exit(ui.app.get(), &VpnApp::exitRequested);
    ui.click("startErrorQuit");
    QCOMPARE(exit.size(), 1);
    // The code 2 tells a failed start apart from an ordinary exit, which gives 0.
    QCOMPARE(exit.first().first().toInt(), 2);
  }

  // "auto" and "system" are the engine service: while nothing serves its socket the Connect page
  // says what to do and offers no connect; the service starting later is noticed by itself, and
  // connecting then goes through it.
  void connectWaitsForTheEngineService_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("language");
    QTest::newRow("auto") << "auto"
                          << "zh";
    QTest::newRow("system, in English") << "system"
                                        << "en";
  }
  void connectWaitsForTheEngineService() {
    QFETCH(QString, setting);
    QFETCH(QString, language);
    QTemporaryDir dir;
    // A path in a fresh directory makes sure nothing is listening at first and keeps the rows
    // apart.
    const QString socket = dir.filePath("engine.sock");
    QHash<QString, QVariant> preferences = Ui::returning();
    preferences.insert("language", language);
    Ui ui(preferences, Ui::Start::now, setting, socket);
    ui.signIn();
    const AppStrings& strings =
        AppStrings::forLocale(language == "en" ? AppLocale::en : AppLocale::zh);
    QTRY_VERIFY(ui.shown("engineNotRunningCard"));
    QCOMPARE(ui.text("engineNotRunningMessage"), strings.engineNotRunning());
    QVERIFY(!ui.item("connectButton")->isEnabled());
    QVERIFY(!ui.shown("simulatedEngineMark"));
    // Asking again while nothing listens changes nothing.
    QSignalSpy settled(ui.app->engineService(), &EngineServiceWatch::settled);
    ui.settle();
    ui.click("engineRecheckButton");
    QTRY_COMPARE(settled.size(), 1);
    QVERIFY(ui.shown("engineNotRunningCard"));
    QVERIFY(!ui.item("connectButton")->isEnabled());

    // Declared before the host, which is given a pointer to it, so the engine is destroyed after
    // the host.
    SimulatedEngine engine;
    auto service = std::make_unique<EngineHost>(&engine);
    QVERIFY(service->listen(socket));
    // No recheck is clicked here: the window has to notice the new listener by itself.
    QTRY_VERIFY(!ui.shown("engineNotRunningCard"));
    QVERIFY(ui.item("connectButton")->isEnabled());
    ui.click("connectButton");
    QTRY_COMPARE(ui.c().status(), VpnStatus::connected);
    // This engine sits behind the socket and is not the rig's own, so the recorded call proves
    // that the connect went through the service.
    QVERIFY(engine.methodsCalled().contains("connect"));
    run(ui.c().disconnect());
    QTRY_COMPARE(ui.c().status(), VpnStatus::disconnected);

    // The service stopping takes the offer back.
    service.reset();
    QTRY_VERIFY(ui.shown("engineNotRunningCard"));
    QTRY_VERIFY(!ui.item("connectButton")->isEnabled());
    AppStrings::setInterfaceLocale(AppLocale::zh);  // the next case starts in the default again
  }

  // Takes one signed-in window through the engine states and then through controller states set by
  // hand, so a step starts from what the one before it left behind.
  void connectPageSituations() {
    Ui ui(Ui::returning());
    ui.signIn();
    AppController& c = ui.c();
    QTRY_COMPARE(ui.text("connectButton"), QString("立即连接"));
    // The simulated engine carries no traffic, and the page says so.
    QVERIFY(ui.shown("simulatedEngineMark"));
    QCOMPARE(ui.text("simulatedEngineMark"), ui.t("engine_simulated"));
    QVERIFY(ui.shown("serviceDropdown"));
    QVERIFY(ui.item("nodeDropdown")->isEnabled());

    ui.simulated().forceState("connecting");
    QTRY_VERIFY(ui.shown("connectSpinner"));
    QVERIFY(!ui.item("connectButton")->isEnabled());
    QVERIFY(!ui.item("serviceDropdown")->isEnabled());
    QVERIFY(!ui.item("nodeDropdown")->isEnabled());

    ui.simulated().forceState("connected");
    QTRY_COMPARE(ui.text("connectButton"), QString("断开连接"));
    QVERIFY(ui.item("connectButton")->isEnabled());
    QVERIFY(!ui.item("changeUserButton")->isEnabled());

    ui.simulated().forceState("error");
    QTRY_COMPARE(ui.text("connectButton"), QString("立即连接"));

    // Progress shows only while busy and strictly between 0 and 1.
    AppControllerTestAccess::of(c)._setActivity(AppController::Activity::connecting);
    // 0.456 comes last on purpose: it is the value still set when the percentage is read below,
    // where 45.6 rounds to "46%".
    for (const double value : {0.0, 1.0, 0.456}) {
      AppControllerTestAccess::of(c)._setRouteDownloadProgress(value);
      c.notifyListeners();
      QCOMPARE(ui.shown("routeProgressRow"), value > 0 && value < 1);
    }
    QCOMPARE(ui.text("routeProgressPercent"), QString("46%"));
    AppControllerTestAccess::of(c)._setActivity(AppController::Activity::idle);
    c.notifyListeners();
    QVERIFY(!ui.shown("routeProgressRow"));

    AppControllerTestAccess::of(c)._setLastError(QString("连接失败: x"));
    c.notifyListeners();
    QCOMPARE(ui.text("errorLine"), QString("连接失败: x"));

    // No saved services: no selector; no quick-service card for an empty "orvel_url".
    AppControllerTestAccess::of(c)._setServices({});
    // Works on a copy that is put back after each change. Reading it relies on the sign-in above
    // having filled it.
    LiInfo info = *c.liInfo();
    info.orvelUrl = QString("");
    info.customServiceUrl = QString("https://custom.example/");
    AppControllerTestAccess::of(c)._setLiInfo(info);
    c.notifyListeners();
    QVERIFY(!ui.shown("serviceDropdown"));
    QVERIFY(!ui.shown("serviceSectionLabel"));
    QVERIFY(!ui.shown("quickServiceCard"));
    // Unset is not the same as empty. With "" the card stayed hidden although a custom address was
    // given; with no value that custom address is shown.
    info.orvelUrl.reset();
    AppControllerTestAccess::of(c)._setLiInfo(info);
    c.notifyListeners();
    QVERIFY(ui.shown("quickServiceCard"));
    QCOMPARE(ui.text("quickServiceAddress"), QString("https://custom.example/"));
  }

  // A full tunnel lost while the engine blocks the rest: the page says so in its own words and
  // offers both ways out; either one brings the ordinary page back.
  void blockedLossOffersReconnectAndDisconnect_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<VpnStatus>("statusAfter");
    QTest::addColumn<QString>("buttonAfter");
    QTest::newRow("disconnect") << "blockedDisconnectButton" << VpnStatus::disconnected
                                << "立即连接";
    QTest::newRow("reconnect") << "reconnectButton" << VpnStatus::connected << "断开连接";
  }
  void blockedLossOffersReconnectAndDisconnect() {
    QFETCH(QString, action);
    QFETCH(VpnStatus, statusAfter);
    QFETCH(QString, buttonAfter);
    Ui ui(Ui::returning());
    ui.signIn();
    AppController& c = ui.c();
    // Turned off before connecting, because this makes it a full tunnel, the kind whose loss
    // leaves the other traffic blocked.
    AppControllerTestAccess::of(c)._setSplitRoutingEnabled(false);
    run(c.connect());
    QTRY_COMPARE(c.status(), VpnStatus::connected);
    QVERIFY(!ui.shown("blockedCard"));

    ui.simulated().loseTunnel("the server went silent");
    QTRY_VERIFY(ui.shown("blockedCard"));
    QCOMPARE(ui.text("blockedMessage"),
             QString("连接已中断，为保护您的数据，隧道外的流量已被阻止"));
    QCOMPARE(ui.text("reconnectButton"), QString("重新连接"));
    QCOMPARE(ui.text("blockedDisconnectButton"), QString("断开连接"));
    // The card takes the place of the usual button and error line, so the user is not offered two
    // ways to connect or told of the loss twice.
    QVERIFY(!ui.shown("connectButton"));
    QVERIFY(!ui.shown("errorLine"));
    QCOMPARE(ui.text("statusText"), ui.app->statusLabel(int(VpnStatus::error)));

    ui.click(action);
    QTRY_COMPARE(c.status(), statusAfter);
    QTRY_VERIFY(!ui.shown("blockedCard"));
    QTRY_COMPARE(ui.text("connectButton"), buttonAfter);
    QVERIFY(ui.shown("connectButton") && ui.item("connectButton")->isEnabled());
    QVERIFY(!ui.shown("errorLine"));
    // Whichever way out was taken, the engine must have lifted its block and not just hidden the
    // card.
    QVERIFY(!ui.simulated().blocking());
  }

  // The selectors list the models' rows, mark the current one, and choose by row.
  void selectorsChooseByRow() {
    Ui ui(Ui::returning());
    // Added before signing in so that the node list the sign-in brings already has two entries.
    ui.addSecondNode();
    ui.signIn();
    AppController& c = ui.c();
    QTRY_COMPARE(c.services().size(), 1);
    // A popup's entries are searched from its own content item, since they are not children of the
    // page that opens it. Gives null while the menu has not been made or has no such entry.
    const auto entry = [&ui](const QString& menu, const QString& name) -> QQuickItem* {
      auto* popup = ui.object(menu);
      return popup ? WindowRig::findItem(popup->property("contentItem").value<QQuickItem*>(), name)
                   : nullptr;
    };

    ui.click("nodeDropdown");
    // "opened" becomes true after the opening transition, so the entries are not clicked while the
    // menu is still moving.
    QTRY_VERIFY(ui.object("nodeMenu")->property("opened").toBool());
    QVERIFY(entry("nodeMenu", "selectorEntry0") && entry("nodeMenu", "selectorEntry1"));
    QVERIFY(!entry("nodeMenu", "selectorEntry2"));
    QCOMPARE(entry("nodeMenu", "selectorEntry1")->property("label").toString(), QString("Second"));
    QCOMPARE(entry("nodeMenu", "selectorEntry1")->property("detail").toString(),
             QString("SSL VPN"));
    QVERIFY(!entry("nodeMenu", "selectorEntry1")->property("marked").toBool());
    QQuickItem* second1 = entry("nodeMenu", "selectorEntry1");
    // The click position comes from the entry's size, so the layout must have given it a height
    // first.
    QTRY_VERIFY(second1->isVisible() && second1->height() > 0);
    // A click takes window coordinates, so the entry's centre is mapped to the scene: for an entry
    // 200 by 40 that is its local point 100, 20.
    QTest::mouseClick(
        ui.window, Qt::LeftButton, Qt::NoModifier,
        second1->mapToScene(QPointF(second1->width() / 2, second1->height() / 2)).toPoint());
    QTRY_VERIFY(!ui.object("nodeMenu")->property("visible").toBool());
    // Checked first because the next line reads through it.
    QVERIFY(c.selectedNode());
    QCOMPARE(c.selectedNode()->name, QString("Second"));
    QVERIFY(entry("nodeMenu", "selectorEntry1")->property("marked").toBool());
    QVERIFY(!entry("nodeMenu", "selectorEntry0")->property("marked").toBool());

    // The signed-in service is the current one; the last entry adds a service.
    ui.click("serviceDropdown");
    QTRY_VERIFY(ui.object("serviceMenu")->property("opened").toBool());
    QVERIFY(entry("serviceMenu", "selectorEntry0")->property("marked").toBool());
    QCOMPARE(entry("serviceMenu", "selectorEntry0")->property("detail").toString(),
             QString("alice"));
    // Has a name of its own and no row number, so it is found however many services come before
    // it.
    QQuickItem* add = entry("serviceMenu", "selectorAddService");
    QVERIFY(add);
    QTest::mouseClick(ui.window, Qt::LeftButton, Qt::NoModifier,
                      add->mapToScene(QPointF(add->width() / 2, add->height() / 2)).toPoint());
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
  }
};

// Supplies main() with the application object the window needs. The moc output is included because
// the Q_OBJECT classes are declared in this source file and not in a header.
QTEST_MAIN(TstWindow)
#include "tst_window.moc"
