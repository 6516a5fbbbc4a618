/*
 * Tests the state objects behind the embedded web pages, first over scripted fake views and then
 * over the real web engine. In the fake tests a FakeWebScript sets what loads and page scripts
 * answer and records the loads and views asked for; the test sets a state's address, calls start()
 * and waits for ready or failed. The real-engine tests load QML that holds the same states and
 * serve them pages from local HTTP or TLS fixtures. Shared state is small: the message capture
 * list with its previous handler, and the process-wide AppConfig, which one test overrides and
 * then puts back.
 */
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QtTest>

#include "core/config/app_config.h"
#include "fake_web_view.h"
#include "support/app_controller_test_access.h"
#include "support/http_fixture.h"
#include "support/test_certificates.h"
#include "test_util.h"
#include "webview/extra_root_trust.h"
#include "webview/internal_browser_page_state.h"
#include "webview/orvel_page_state.h"
#include "webview/service_web_view_state.h"
#include "webview/web_engine_setup.h"

namespace {

// The list is built on first use and lives until the process ends. It is not cleared between
// tests, so a check on it sees everything captured since the handler was installed.
QStringList& capturedMessages() {
  static QStringList messages;
  return messages;
}

// Filled with the return value of qInstallMessageHandler, so it is still null if a message arrives
// between the install and the assignment; captureMessage tests for that.
QtMessageHandler previousHandler = nullptr;

// Records the message and then passes it on, so the test log keeps its normal output while the
// capture is in place.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  capturedMessages().append(message);
  if (previousHandler) previousHandler(type, context, message);
}

// A state over fake platform views, started as a screen would start it.
template <typename State>
std::unique_ptr<State> makeState(const std::shared_ptr<FakeWebScript>& script) {
  auto state = std::make_unique<State>();
  // The factory has to be in place before start(), or the state would not use the fake view.
  // Starting is left to the caller, which first sets the address, title or controller.
  state->webView().setFactory(fakeWebViewFactory(script));
  return state;
}

// A signed-in controller whose service has an Orvel page.
struct Session {
  // The controller gets pointers to the two stores, which is why they are declared above it:
  // members are built in declaration order and destroyed in reverse, so the stores outlive it.
  Session() : controller(nullptr, nullptr, &prefs, &secure) {
    AppControllerTestAccess::of(controller)._setIdentity("orvel.example", "alice", "");
    signIn("t1");
  }
  // Replaces the session with one that differs only in its token; the session id stays "s1". Tests
  // follow it with notifyListeners() when the page state should look at the new credentials.
  void signIn(const QString& token) {
    LiInfo info;
    info.orvelUrl = QString("https://orvel.example/home");
    AppControllerTestAccess::of(controller)
        ._applySession(LoginSession{token, "s1", info, UserConfig{}});
  }
  static QString page(const QString& token) {
    return "https://orvel.example/home?username=alice&token=" + token + "&session_id=s1";
  }
  MemoryPreferencesStore prefs;
  MemorySecureStore secure;
  AppController controller;
};

// A window that shows each page state (a QML object without its host, e.g.
// `InternalBrowserPageState { objectName: "a"; url: "…" }`) in a host of its own, one below the
// other. Returns the window, or none when the QML did not load.
QObject* showPages(QQmlApplicationEngine& engine, const QStringList& states) {
  constexpr int kHostHeight = 100;
  QString items;
  for (qsizetype i = 0; i < states.size(); ++i) {
    QString state = states.at(i);
    // Puts the host binding just before the closing brace, so the first state `X { url: "u" }`
    // becomes `X { url: "u" ; host: h0 }`. The last brace is the one searched for, so braces
    // inside the state do no harm.
    state.insert(state.lastIndexOf('}'), QString("; host: h%1 ").arg(i));
    // The state's text is filled in last, because each arg() call searches the whole string: a
    // percent sequence in its address would otherwise be taken for a placeholder. The item at
    // index 2 gets id h2 and y 200.
    items += QString("    Item { id: h%1; y: %2; width: 400; height: %3 }\n    %4\n")
                 .arg(i)
                 .arg(i * kHostHeight)
                 .arg(kHostHeight)
                 .arg(state);
  }
  engine.loadData(QString("import QtQuick\nimport QtQuick.Window\nimport Varrowmede.WebView\n"
                          "Window {\n    width: 400; height: %1; visible: true\n%2}\n")
                      .arg(states.size() * kHostHeight)
                      .arg(items)
                      .toUtf8());
  // value(0) gives null for an empty list instead of asserting. The engine owns the window, so the
  // pointer is good only while the caller's engine lives.
  return engine.rootObjects().value(0);
}

}  // namespace

// QtTest runs the private slots in order, and a slot with a matching "_data" slot once for each
// row. Each fake test makes its own script, so load and view counts start from zero.
class TstWebViews : public QObject {
  Q_OBJECT

 private slots:
  void browserTitleAfterEachNavigation_data() {
    QTest::addColumn<QVariant>("result");
    QTest::addColumn<QString>("title");
    QTest::newRow("quotes removed") << QVariant("\"Quoted\" Title") << "Quoted Title";
    QTest::newRow("JSON text form") << QVariant("\"Page\"") << "Page";
    QTest::newRow("only quotes: opener's title stays") << QVariant("\"\"") << "Service Info";
    QTest::newRow("no result: opener's title stays") << QVariant() << "Service Info";
  }
  void browserTitleAfterEachNavigation() {
    QFETCH(QVariant, result);
    QFETCH(QString, title);
    auto script = std::make_shared<FakeWebScript>();
    // Results are looked up by the exact script text, so this key has to match what the state runs
    // to read the title.
    script->scriptResults.insert("document.title", result);
    auto state = makeState<InternalBrowserPageState>(script);
    state->setUrl("https://svc.example/info");
    state->setInitialTitle("Service Info");
    QCOMPARE(state->pageTitle(), QString("Service Info"));
    state->start();
    QTRY_VERIFY(state->ready());
    // The title is read from the page by a script, so it may arrive after ready; hence the wait
    // here instead of a plain compare.
    QTRY_COMPARE(state->pageTitle(), title);
    QCOMPARE(script->loads, QStringList{"https://svc.example/info"});
    // Going home loads the start address again, even though it is the page already shown.
    state->goHome();
    QTRY_COMPARE(script->loads.size(), 2);
    QCOMPARE(script->loads.last(), QString("https://svc.example/info"));
  }

  // Answers are held between 100 and 2000: "50" gives 100 and "5000" gives 2000. In these rows 320
  // marks an answer that is no use, and the test turns it into the height that was there before.
  void serviceViewHeightIsClamped_data() {
    QTest::addColumn<QVariant>("result");
    QTest::addColumn<double>("height");
    QTest::newRow("small") << QVariant("50") << 100.0;
    QTest::newRow("large") << QVariant("5000") << 2000.0;
    QTest::newRow("quoted") << QVariant("\"640\"") << 640.0;
    QTest::newRow("not a number") << QVariant("abc") << 320.0;
    QTest::newRow("zero") << QVariant("0") << 320.0;
    QTest::newRow("negative") << QVariant("-5") << 320.0;
    QTest::newRow("no result") << QVariant() << 320.0;
  }
  void serviceViewHeightIsClamped() {
    QFETCH(QVariant, result);
    QFETCH(double, height);
    auto script = std::make_shared<FakeWebScript>();
    const QString heightScript = "document.documentElement.scrollHeight.toString()";
    // The first height, 700, is within the limits and differs from every height in the rows, so a
    // kept height can't be mistaken for a newly measured one.
    script->scriptResults.insert(heightScript, QVariant("700"));
    auto state = makeState<ServiceWebViewState>(script);
    state->setLoadUrl("https://svc.example/app");
    state->start();
    QTRY_COMPARE(state->contentHeight(), 700.0);
    // The next navigation measures again; a useless answer keeps the height it had.
    script->scriptResults.insert(heightScript, result);
    state->setLoadUrl("https://svc.example/app?p=2");
    QTRY_COMPARE(script->loads.size(), 2);
    // The load is recorded before the height is measured, and a useless answer changes nothing
    // that could be waited for, so a short fixed wait stands in.
    QTest::qWait(20);
    // For "abc" the row says 320 and the expected height is 700, from the first page; for "640" in
    // quotes it is 640.
    QCOMPARE(state->contentHeight(), height == 320.0 ? 700.0 : height);
  }

  void serviceViewLoadsNewAddressesOnlyWhenReady() {
    auto script = std::make_shared<FakeWebScript>();
    auto state = makeState<ServiceWebViewState>(script);
    state->start();  // no address yet: no view either
    QTest::qWait(20);
    QCOMPARE(script->views, 0);
    QCOMPARE(state->contentHeight(), 320.0);
    // Set before the address is given, so that the first load stays unfinished and the state can
    // be observed while not ready.
    script->holdLoads = true;
    state->setLoadUrl("https://svc.example/a");
    QTRY_COMPARE(script->loads, QStringList{"https://svc.example/a"});
    state->setLoadUrl("https://svc.example/b");  // not ready yet: kept, not loaded
    QTest::qWait(20);
    QCOMPARE(script->loads.size(), 1);
    script->holdLoads = false;
    QTRY_VERIFY(state->ready());
    state->setLoadUrl("https://svc.example/c");
    // The address ending in /b was set while /a was loading and is missing from the list: becoming
    // ready did not load it, and /c then took its place.
    QTRY_COMPARE(script->loads, (QStringList{"https://svc.example/a", "https://svc.example/c"}));
  }

  void retryAfterAFailedLoad() {
    auto script = std::make_shared<FakeWebScript>();
    // One load fails and the next succeeds, which is what lets the retry below get through. It is
    // set again for the second state, which shares this script.
    script->failLoads = 1;
    auto state = makeState<InternalBrowserPageState>(script);
    state->setUrl("https://svc.example/");
    state->start();
    QTRY_VERIFY(state->failed());
    QVERIFY(!state->ready());
    state->retry();
    // Checked without waiting: retry() clears the failure at once, before the new load has
    // finished.
    QVERIFY(!state->failed());
    QTRY_VERIFY(state->ready());
    QCOMPARE(script->views, 2);  // each attempt starts from a new view
    QCOMPARE(script->loads.size(), 2);

    script->failLoads = 1;
    auto service = makeState<ServiceWebViewState>(script);
    service->setLoadUrl("https://svc.example/app");
    service->start();
    QTRY_VERIFY(service->failed());
    service->retry();
    QTRY_VERIFY(service->ready());
  }

  void orvelReloadsNewCredentialsOnceReady() {
    Session session;
    auto script = std::make_shared<FakeWebScript>();
    script->holdLoads = true;
    auto state = makeState<OrvelPageState>(script);
    state->setController(&session.controller);
    state->start();
    QTRY_COMPARE(script->loads, QStringList{Session::page("t1")});

    // A new token while the first page still loads is not loaded yet…
    session.signIn("t2");
    // The state learns of new credentials through the controller's notification, so each signIn()
    // here is followed by one.
    session.controller.notifyListeners();
    QTest::qWait(20);
    QCOMPARE(script->loads.size(), 1);
    script->holdLoads = false;
    QTRY_VERIFY(state->ready());
    QCOMPARE(script->loads.size(), 1);
    // …but at the first notification after the tab is ready.
    session.controller.notifyListeners();
    QTRY_COMPARE(script->loads, (QStringList{Session::page("t1"), Session::page("t2")}));
    session.controller.notifyListeners();  // nothing changed: no reload
    session.signIn("t3");
    session.controller.notifyListeners();
    // Three loads in total also show that the notification with unchanged credentials added none.
    QTRY_COMPARE(script->loads.size(), 3);
    QCOMPARE(script->loads.last(), Session::page("t3"));
    // New credentials are loaded into the view that is already there, unlike a retry, which makes
    // a new one.
    QCOMPARE(script->views, 1);
  }

  void orvelWithoutPageStartsNoEngine() {
    Session session;
    LiInfo info = *session.controller.liInfo();
    info.orvelUrl = QString("");  // present but empty
    AppControllerTestAccess::of(session.controller)._setLiInfo(info);
    auto script = std::make_shared<FakeWebScript>();
    auto state = makeState<OrvelPageState>(script);
    state->setController(&session.controller);
    state->start();
    // With no address there is nothing to load, so the state becomes ready by itself, without a
    // view being made.
    QTRY_VERIFY(state->ready());
    QCOMPARE(state->pageUrl(), QString());
    QCOMPARE(script->views, 0);
    // The page appears with a service refresh: the view is made and loads it.
    info.orvelUrl = QString("https://orvel.example/home");
    AppControllerTestAccess::of(session.controller)._setLiInfo(info);
    session.controller.notifyListeners();
    QTRY_COMPARE(script->loads, QStringList{Session::page("t1")});
    QTRY_VERIFY(state->ready());
    QCOMPARE(script->views, 1);
  }

  // The real web engine against pages on loopback.
  void webEngineAgainstLoopbackPages() {
    previousHandler = qInstallMessageHandler(captureMessage);
    // The guard puts the old handler back even when a failed check returns from the test early.
    const auto restore = qScopeGuard([] { qInstallMessageHandler(previousHandler); });
    test_support::HttpFixture http;
    QVERIFY(http.listen());
    // Paths starting with /tall get a page 5000 pixels high, above the height limit; other paths
    // get a quoted title and a script that writes a token to the console.
    http.setHandler([](const test_support::HttpRequestRecord& request) {
      const QByteArray body =
          request.target.startsWith("/tall")
              ? "<html><body style='margin:0'><div style='height:5000px'>tall</div></body></html>"
              : "<html><head><title>\"Quoted\" Title</title></head><body>hi<script>"
                "console.error('token=t0p-secret')</script></body></html>";
      return test_support::ScriptedReply::text(200, body, "text/html; charset=utf-8");
    });
    const QString closed = QString("http://127.0.0.1:%1/").arg(test_support::closedPort());
    QQmlApplicationEngine engine;
    // All three states load side by side in one window, 400 by 300 with 100 for each host, and are
    // then found by their objectName.
    QObject* root = showPages(
        engine,
        {QString(R"(InternalBrowserPageState { objectName: "browser"; url: "%1/page" })")
             .arg(http.baseUrl()),
         QString(R"(ServiceWebViewState { objectName: "service"; loadUrl: "%1/tall" })")
             .arg(http.baseUrl()),
         QString(R"(InternalBrowserPageState { objectName: "broken"; url: "%1" })").arg(closed)});
    QVERIFY(root);
    auto* browser = root->findChild<InternalBrowserPageState*>("browser");
    auto* service = root->findChild<ServiceWebViewState*>("service");
    auto* broken = root->findChild<InternalBrowserPageState*>("broken");
    QTRY_VERIFY_WITH_TIMEOUT(browser->ready(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(browser->pageTitle(), QString("Quoted Title"), 10000);
    QVERIFY(browser->webView().buildView()->parentItem());  // shown in its host
    QTRY_VERIFY_WITH_TIMEOUT(service->ready(), 10000);
    // The page is 5000 pixels high, so the measured height ends at the upper limit of 2000.
    QTRY_COMPARE_WITH_TIMEOUT(service->contentHeight(), 2000.0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(broken->failed(), 10000);
    // The page's console lines, which may quote credentials, are not printed.
    QVERIFY(!capturedMessages().join('\n').contains("t0p-secret"));
    QCOMPARE(broken->failureKind(), QString("network"));
  }

  // The last row uses an address the certificate covers, so only the root can make it fail; the
  // row before it has the right root, so only the host can.
  void chainVerifiesOnlyAgainstTheGivenRoots_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("ownRoot");
    QTest::addColumn<bool>("verifies");
    QTest::newRow("its root, its address") << "127.0.0.1" << true << true;
    QTest::newRow("its root, its name") << "localhost" << true << true;
    QTest::newRow("its root, another host") << "svc.example" << true << false;
    QTest::newRow("another root") << "127.0.0.1" << false << false;
  }

  void chainVerifiesOnlyAgainstTheGivenRoots() {
    QFETCH(QString, host);
    QFETCH(bool, ownRoot);
    QFETCH(bool, verifies);
    QString why;
    // Two independent sets of certificates, each with its own root, so that one can play the
    // unknown root for the other.
    const auto server = test_support::TestCertificates::create(&why);
    const auto other = test_support::TestCertificates::create(&why);
    QVERIFY2(server && other, qPrintable(why));
    const QList<QSslCertificate> chain =
        QSslCertificate::fromPath(server->serverCertificateFile(), QSsl::Pem);
    const QList<QSslCertificate> roots =
        QSslCertificate::fromPath((ownRoot ? server : other)->caFile(), QSsl::Pem);
    QCOMPARE(ExtraRootTrust::chainVerifies(chain, host, roots), verifies);
    // An empty list of roots verifies nothing, even in the rows where the server's own root would
    // have passed.
    QVERIFY(!ExtraRootTrust::chainVerifies(chain, host, {}));
  }

  // The real web engine over TLS: pages of a service whose root is among the extra roots load,
  // others fail and say it was the certificate.
  void webEngineTrustsOnlyTheExtraRoots() {
    QString why;
    const auto trusted = test_support::TestCertificates::create(&why);
    const auto stranger = test_support::TestCertificates::create(&why);
    QVERIFY2(trusted && stranger, qPrintable(why));
    AppConfig config = AppConfig::current();
    const AppConfig saved = config;
    // The configuration is shared by the whole process, so the saved copy is put back on any way
    // out of the test, including a failed check.
    const auto restore = qScopeGuard([saved] { AppConfig::override(saved); });
    config.extraCaFile = trusted->caFile();
    // Must come before the pages are created below, so that the extra root is already set when
    // they load.
    AppConfig::override(config);
    const auto page = [](const test_support::HttpRequestRecord& request) {
      // The 404 comes from the server whose root is accepted, so that page can fail only because
      // of its status and not its certificate.
      if (request.target.startsWith("/missing"))
        return test_support::ScriptedReply::text(404, "", "text/html");
      return test_support::ScriptedReply::text(
          200, "<html><head><title>Secure</title></head><body>ok</body></html>",
          "text/html; charset=utf-8");
    };
    test_support::HttpFixture good;
    test_support::HttpFixture bad;
    QVERIFY(good.listenTls(trusted->serverCertificateFile(), trusted->serverKeyFile()));
    QVERIFY(bad.listenTls(stranger->serverCertificateFile(), stranger->serverKeyFile()));
    good.setHandler(page);
    bad.setHandler(page);
    QQmlApplicationEngine engine;
    const QString state(R"(InternalBrowserPageState { objectName: "%1"; url: "%2" })");
    // The two-argument arg() fills both places in one pass, so nothing in the address is taken for
    // a placeholder.
    QObject* root = showPages(engine, {state.arg("good", good.baseUrl() + "/page"),
                                       state.arg("bad", bad.baseUrl() + "/page"),
                                       state.arg("missing", good.baseUrl() + "/missing")});
    QVERIFY(root);
    auto* goodPage = root->findChild<InternalBrowserPageState*>("good");
    auto* badPage = root->findChild<InternalBrowserPageState*>("bad");
    auto* missingPage = root->findChild<InternalBrowserPageState*>("missing");
    // Waits for either outcome, so a failure ends the wait early and the next check can print its
    // kind instead of a bare timeout.
    QTRY_VERIFY_WITH_TIMEOUT(goodPage->ready() || goodPage->failed(), 15000);
    QVERIFY2(goodPage->ready(), qPrintable(goodPage->failureKind()));
    QTRY_COMPARE_WITH_TIMEOUT(goodPage->pageTitle(), QString("Secure"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(badPage->failed(), 10000);
    QCOMPARE(badPage->failureKind(), QString("certificate"));
    QTRY_VERIFY_WITH_TIMEOUT(missingPage->failed(), 10000);
    QCOMPARE(missingPage->failureKind(), QString("httpStatus"));
    QCOMPARE(missingPage->failureStatus(), 404);
  }
};

int main(int argc, char** argv) {
  // The web engine's sandbox cannot run as root in CI containers.
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // Qt WebEngine has to be set up before the application object exists, so this call and the
  // environment variable stay above it.
  prepareWebEngine();
  QGuiApplication app(argc, argv);
  TstWebViews tests;
  return QTest::qExec(&tests, argc, argv);
}

#include "tst_web_views.moc"
