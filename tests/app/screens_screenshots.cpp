// Screenshots of the management screens and web pages for the README: the real window over the
// real controller, a loopback backend and loopback pages. Run under Xvfb:
//   xvfb-run -a -s "-screen 0 440x780x24" screens_screenshots docs/screenshots
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QQuickStyle>
#include <QSystemTrayIcon>

#include "app/tray_icon.h"

#include "support/app_controller_test_access.h"
#include "webview/web_engine_setup.h"
#include "window_rig.h"

namespace {

// Written into each page's head, so the pages need no second request for a stylesheet.
const QByteArray kPageStyle =
    "<style>body{margin:0;font-family:sans-serif;background:#0D1B2A;color:#E6EDF5}"
    ".card{background:#152238;border-radius:12px;padding:16px;margin:12px}"
    "h2{color:#42A5F5;margin:4px 0 8px}p{color:#8FA3BC;line-height:1.5}"
    ".row{display:flex;justify-content:space-between;padding:6px 0;border-bottom:1px solid "
    "#2E4160}</style>";

// Both arguments go into the HTML as they are, so markup in them takes effect and a literal < or &
// has to be escaped by the caller.
QByteArray page(const QByteArray& title, const QByteArray& body) {
  return "<html><head><meta charset='utf-8'><title>" + title + "</title>" + kPageStyle +
         "</head><body>" + body + "</body></html>";
}

// Serves the demo pages, fills the fake backend and walks the window through its screens. run() is
// one long path: a step starts from the page, tab and language the step before it left, so moving
// or removing one affects those after it.
class Shots : public WindowRig {
 public:
  explicit Shots(const QString& dir) : WindowRig(returning()), _dir(dir) {
    window->setPosition(0, 0);
    _pages.listen();
    // Pages are chosen by the start of the request target, so a query string after /service or
    // /orvel does not matter. Other targets, /about among them, get the last page.
    _pages.setHandler([](const test_support::HttpRequestRecord& request) {
      QByteArray body;
      if (request.target.startsWith("/service")) {
        body = page("Service",
                    "<div class='card'><h2>Demo Service</h2><p>Your workspace is "
                    "reachable through the tunnel.</p><div class='row'><span>Plan"
                    "</span><span>Team</span></div><div class='row'><span>Devices"
                    "</span><span>3 of 5</span></div><div class='row'><span>Expires"
                    "</span><span>2026-12-31</span></div></div>");
      } else if (request.target.startsWith("/orvel")) {
        body = page("Orvel",
                    "<div class='card'><h2>Welcome, alice</h2><p>Shortcuts to the services of "
                    "your organisation.</p></div><div class='card'><h2>Mail</h2><p>Webmail "
                    "inside the network.</p></div><div class='card'><h2>Wiki</h2><p>Team "
                    "documentation and how-tos.</p></div><div class='card'><h2>Tickets</h2><p>"
                    "Ask the help desk.</p></div>");
      } else {
        body = page("Varrowmede",
                    "<div class='card'><h2>Varrowmede</h2><p>SD-WAN access for "
                    "teams, wherever they work.</p></div>");
      }
      return test_support::ScriptedReply::text(200, body, "text/html; charset=utf-8");
    });
    // Set after listen(), which gives the fixture its address, and before run() logs in, so that
    // the backend already points at the loopback pages by then.
    backend.liInfo.insert("orvel_url", _pages.baseUrl() + "/orvel");
    backend.liInfo.insert("service_url", _pages.baseUrl() + "/service");
    backend.liInfo.insert("about_website", _pages.baseUrl() + "/about");
    backend.routes.insert("/api/v1/client/log/upload",
                          [](const auto&) { return FakeBackend::envelope(QJsonObject{}); });
  }

  // Waits a fixed time first, so that a transition can begin, then polls until the stack is no
  // longer busy. Without a homeStack object only the fixed wait applies. A timeout of the check
  // leaves this method alone, not its caller.
  void settle(int ms = 700) {
    QTest::qWait(ms);
    if (QObject* stack = object("homeStack")) QTRY_VERIFY(!stack->property("busy").toBool());
  }
  // Settles before the click, not after it: the item may still be moving in from the previous
  // step.
  void tap(const QString& name) {
    settle(300);
    click(name);
  }
  // The wait comes before the grab; callers raise it where a web page or a change of language
  // needs longer to be drawn.
  void shot(const QString& name, int wait = 900) {
    settle(wait);
    window->grabWindow().save(_dir + "/" + name + ".png");
    std::printf("%s\n", qPrintable(name));
  }
  // The wait after going back lets several calls in a row each take one step.
  void leave() {
    back();
    settle(400);
  }
  // Closes a popup through its own close method, without pressing any of its buttons, so the edit
  // and delete dialogs are photographed but not confirmed.
  void close(const QString& popup) {
    QMetaObject::invokeMethod(object(popup), "close");
    settle(400);
  }
  // A QTRY check that fails here returns from run(), and the pictures after it are not taken.
  void run() {
    QTRY_VERIFY(app->controller());
    ::run(c().login(backend.url(), "alice", "alice-pw"));
    QTRY_COMPARE(app->screen(), QString("home"));
    // Added to what the login brought, not in its place. One entry has the text "Branch Office"
    // and the other an empty one, so the list shows both cases.
    AppControllerTestAccess::of(c())._setServices(
        c().services() +
        QList{ServiceEntry{"s2", "https://branch.example.org", "alice", "Branch Office",
                           std::nullopt, false},
              ServiceEntry{"s3", "https://lab.example.net", "bob", "", std::nullopt, false}});
    AppControllerTestAccess::of(c())._setSplitRoutes(
        c().splitRoutes() + QList{SplitRoute{"Office LAN", "192.168.10.*", "bypass", true},
                                  SplitRoute{"", "10.20.0.5", "bypass", true}});
    c().notifyListeners();

    // Gets 15 seconds instead of the macro's usual 5, because Qt WebEngine is loaded only when the
    // first page is shown. Ready means the load has ended, not that the page is painted, hence the
    // long wait in the shot.
    QTRY_VERIFY_WITH_TIMEOUT(object("serviceWebViewState")->property("ready").toBool(), 15000);
    shot("connect-service-page", 2500);
    app->setTabIndex(1);
    QTRY_VERIFY_WITH_TIMEOUT(object("orvelState")->property("ready").toBool(), 15000);
    shot("orvel", 1500);

    app->setTabIndex(2);
    shot("settings");
    tap("settingsExternalControl");
    shot("external-control");
    close("externalControlSheet");
    tap("settingsAbout");
    shot("about");
    close("aboutSheet");

    tap("settingsServiceManagement");
    shot("services");
    tap("serviceCard_1Edit");
    shot("services-modify");
    close("modifyServiceDialog");
    tap("serviceCard_1Delete");
    shot("services-delete");
    close("deleteServiceDialog");
    leave();

    tap("settingsLogManagement");
    shot("logs");
    tap("logUploadOpenButton");
    settle();
    tap("logUploadButton");
    QTRY_VERIFY(item("logUploadResult")->isVisible());
    shot("log-upload");
    // Two steps back, for the upload page and the log page, lead to the settings row tapped next.
    leave();
    leave();

    tap("settingsSplitRouting");
    tap("splitAboutToggle");
    shot("split");
    tap("customRouteListRow");
    shot("split-list");
    tap("addCustomRouteRow");
    tap("addRouteButton");
    shot("split-add", 500);
    // Three layers were opened (the split page, its list and the add form), so it takes three
    // steps back.
    leave();
    leave();
    leave();

    app->openBrowser(_pages.baseUrl() + "/about", "");
    QTRY_VERIFY_WITH_TIMEOUT(object("browserState")->property("ready").toBool(), 15000);
    shot("browser", 1500);
    leave();

    // The messages, the language menu, and the same screens in English.
    const auto at = [](int day, int hour) {
      // Fixed dates keep the pictures the same from run to run: at(15, 18) is 15 December 2026,
      // 18:30 local time.
      return LocalDateTime::fromLocal(QDateTime(QDate(2026, 12, day), QTime(hour, 30)));
    };
    AppControllerTestAccess::of(c())._setMessages(
        {PushMessage{"m2", QString("Maintenance on the Tokyo node tonight from 23:00 to 23:30."),
                     QString("https://portal.example.com/notice"), false, at(15, 18)},
         PushMessage{"m1", QString("Welcome! Your team's shortcuts are on the Orvel tab."),
                     std::nullopt, false, at(14, 9)}});
    c().notifyListeners();
    app->setTabIndex(2);
    // Taken before the message page is opened, while the new messages are still unvisited.
    shot("settings-badge");
    tap("settingsMessages");
    shot("messages");
    leave();
    tap("settingsLanguage");
    shot("language", 600);
    // From here on the window is in English; the shots that follow rely on it.
    tap("language_en");
    shot("settings-en", 1200);
    tap("settingsMessages");
    shot("messages-en");
    leave();
    tap("settingsSplitRouting");
    shot("split-en");
    leave();
    app->setTabIndex(0);
    ::run(c().connect());
    // Waits for the status itself as well as for the connect call, so the picture shows the
    // connected state.
    QTRY_COMPARE(c().status(), VpnStatus::connected);
    shot("connect-en", 1500);
    trayShot();
    // The language is still en after the tap above and after trayShot(), whose loop ends with it;
    // the run finishes in zh.
    app->chooseLanguage("zh");
    settle();
  }

  // The tray's four icons and its menu in both languages, on a dark panel's colour: a virtual X
  // server has no tray to photograph.
  void trayShot() {
    // Nothing in the menu is clicked here, so the actions can be empty.
    TrayIcon::Actions actions;
    actions.showWindow = [] {};
    actions.quit = [] {};
    actions.toolTip = [] { return QString(); };
    // Texts are looked up through the window's current language at each call, which is why the
    // loop below changes the language first and refreshes the tray after it.
    TrayIcon tray([this](const QString& key) { return app->t(key); }, actions);
    tray.setController(&c());
    QList<QPixmap> icons;
    for (const VpnStatus status :
         {VpnStatus::disconnected, VpnStatus::connecting, VpnStatus::connected, VpnStatus::error})
      icons.append(TrayIcon::iconFor(status, false).pixmap(48, 48));
    QList<QPixmap> menus;
    for (const char* language : {"zh", "en"}) {
      app->chooseLanguage(language);
      tray.refresh();
      QMenu* menu = tray.icon().contextMenu();
      // The menu is never shown, so it is given its size here before grab() renders it off screen.
      menu->adjustSize();
      menus.append(menu->grab());
    }
    const int gap = 24;
    // The wider of the icon row and the menu pair, plus a margin on both sides. The icons take 4 *
    // 48 + 3 * 24 = 264; menus 150 and 170 wide take 344, so the image is 344 + 48 = 392 wide.
    const int width =
        std::max(4 * 48 + 3 * gap, menus[0].width() + gap + menus[1].width()) + 2 * gap;
    QImage image(width, gap + 48 + gap + std::max(menus[0].height(), menus[1].height()) + gap,
                 QImage::Format_ARGB32);
    image.fill(QColor(0x1b, 0x1f, 0x2a));
    QPainter painter(&image);
    // Each icon starts 72 pixels after the last: x is 24, 96, 168 and 240.
    for (int i = 0; i < icons.size(); ++i) painter.drawPixmap(gap + i * (48 + gap), gap, icons[i]);
    painter.drawPixmap(gap, gap + 48 + gap, menus[0]);
    painter.drawPixmap(gap + menus[0].width() + gap, gap + 48 + gap, menus[1]);
    // Painting has to end before the image is saved.
    painter.end();
    image.save(_dir + "/tray.png");
    std::printf("tray\n");
  }

 private:
  QString _dir;
  test_support::HttpFixture _pages;
};

}  // namespace

int main(int argc, char** argv) {
  // Read when the web engine starts, so it has to be in the environment before a page is shown.
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  prepareWebEngine();
  QApplication app(argc, argv);
  // The style has to be chosen before any QML that uses Controls is loaded, so it comes before the
  // window is made.
  QQuickStyle::setStyle("Material");
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  // Saving an image does not create missing folders.
  QDir().mkpath(dir);
  // Declared after the application object, so the window and the page server are destroyed while
  // it still exists.
  Shots shots(dir);
  shots.run();
  return 0;
}
