// The window on a 1366×768 screen, as on many laptops: the first window fits the screen, every
// screen and dialog keeps its way forward in sight, and the window's place is kept between runs.
// The test sets the offscreen screen up itself; its CMake file runs it again at 200 %.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickStyle>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include "app/window_placement.h"
#include "core/storage/storage_keys.h"
#include "window_rig.h"

using Ui = WindowRig;

namespace {

// The laptop screen, in device pixels.
constexpr QSize kScreen{1366, 768};

QRect availableArea() {
  return QGuiApplication::primaryScreen()->availableGeometry();
}

// The real window over a preferences file in `configDir`, as the program keeps it, with the
// loopback backend and the simulated engine.
struct FileRig {
  explicit FileRig(const QString& configDir) {
    AppConfig config = AppConfig::current();
    config.backendUrl = backend.url();
    config.probeHost = "localhost";
    config.engine = "simulated";
    config.configDir = configDir;
    AppConfig::override(config);
    app = std::make_unique<VpnApp>([config] {
      AppDependencies::Options options;
      options.config = config;
      options.preferences = std::make_unique<SettingsPreferencesStore>(config.configDir);
      options.secureStore = std::make_unique<MemorySecureStore>();
      return options;
    });
    window = loadWindow(engine, *app);
    app->setWindow(window);
    app->start();
  }
  // Once the controller exists, the kept place has been read and applied.
  void waitForStart() const { QTRY_VERIFY(app->controller()); }

  FakeBackend backend;
  std::unique_ptr<VpnApp> app;
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;
};

// A preferences file that skips the first-run screens.
void seedReturning(const QString& configDir) {
  SettingsPreferencesStore store(configDir);
  run(store.write(storage_keys::tutorialSeen, true));
  run(store.write(storage_keys::externalControlPrompted, true));
}

std::optional<QString> keptGeometry(const QString& configDir) {
  return run(SettingsPreferencesStore(configDir).read(storage_keys::windowGeometry));
}

// The version check finds an update.
void offerUpdate(Ui& ui, const QString& address, const QString& description = QString()) {
  ui.backend.routes.insert("/api/v1/client/version/check", [address, description](const auto&) {
    return FakeBackend::envelope(QJsonObject{{"latest_version", "9.9.9"},
                                             {"is_required", false},
                                             {"download_url", address},
                                             {"description", description}});
  });
}

// The popup once it is open (its opening animation over), else nothing.
QObject* openedPopup(Ui& ui, const QString& name) {
  const auto opened = [&ui, &name] {
    QObject* popup = ui.object(name);
    return popup && popup->property("opened").toBool() ? popup : nullptr;
  };
  return QTest::qWaitFor([&opened] { return opened() != nullptr; }, 10000) ? opened() : nullptr;
}

}  // namespace

class TstWindowFit : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QQuickStyle::setStyle("Material");
    // The screen the test set up, in logical pixels at the scale factor of this run.
    const qreal scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble();
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), kScreen / scale);
  }

  void fittedSize_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("expected");
    const QSize frame = window_placement::kFrameAllowance;
    QTest::newRow("large screen: the design size") << QRect(0, 0, 1920, 1040) << QSize(440, 780);
    QTest::newRow("1366x768 under a panel")
        << QRect(0, 27, 1366, 741) << QSize(440, 741 - frame.height());
    QTest::newRow("1366x768 at 200 %") << QRect(0, 0, 683, 384) << QSize(440, 384 - frame.height());
    QTest::newRow("narrow and short")
        << QRect(0, 0, 400, 500) << QSize(400 - frame.width(), 500 - frame.height());
    QTest::newRow("second screen") << QRect(1366, 0, 1280, 1024) << QSize(440, 780);
  }
  void fittedSize() {
    QFETCH(QRect, available);
    QFETCH(QSize, expected);
    QCOMPARE(window_placement::fitted(QSize(440, 780), available), expected);
  }

  // The first window, over the first-run tutorial: inside the screen's free area, frame included,
  // with the tutorial's two buttons in it.
  void firstWindowFitsTheScreen() {
    Ui ui;
    QTRY_COMPARE(ui.app->screen(), QString("tutorial"));
    const QRect available = availableArea();
    QVERIFY2(available.contains(ui.window->frameGeometry()),
             qPrintable(QString("%1x%2 in %3x%4")
                            .arg(ui.window->frameGeometry().width())
                            .arg(ui.window->frameGeometry().height())
                            .arg(available.width())
                            .arg(available.height())));
    QVERIFY(ui.window->width() >= ui.window->minimumWidth());
    QVERIFY(ui.window->height() >= ui.window->minimumHeight());
    for (const char* name : {"tutorialSkip", "tutorialNext"}) {
      QTRY_VERIFY(ui.item(name));
      QVERIFY2(reachable(ui.window, ui.item(name)), name);
    }
    ui.click("tutorialNext");
    QTRY_COMPARE(ui.app->tutorialStep(), 1);
  }

  // A kept place is used only where it still lies wholly on a screen's free area.
  void keptPlaceIsUsedOnlyWhereItFits_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<bool>("used");
    QTest::newRow("inside the screen") << "inside" << true;
    QTest::newRow("past the right edge") << "right" << false;
    QTest::newRow("above the top") << "above" << false;
    QTest::newRow("taller than the screen") << "tall" << false;
    QTest::newRow("unreadable") << "unreadable" << false;
  }
  void keptPlaceIsUsedOnlyWhereItFits() {
    QFETCH(QString, place);
    QFETCH(bool, used);
    const QRect area = availableArea();
    const QRect inside(area.x() + 30, area.y() + 10, 360, 350);
    QString text = window_placement::toText(inside);
    if (place == "right") text = window_placement::toText(inside.translated(area.width() - 100, 0));
    if (place == "above") text = window_placement::toText(inside.translated(0, -40));
    if (place == "tall") text = window_placement::toText(inside.adjusted(0, 0, 0, area.height()));
    if (place == "unreadable") text = "30,10,360";
    QTemporaryDir dir;
    seedReturning(dir.path());
    run(SettingsPreferencesStore(dir.path()).write(storage_keys::windowGeometry, text));

    FileRig ui(dir.path());
    ui.waitForStart();
    if (used) {
      QCOMPARE(ui.window->geometry(), inside);
    } else {
      // The first window's fitted size stays.
      QCOMPARE(
          ui.window->size(),
          window_placement::firstWindowSize(QSize(440, 780)).expandedTo(ui.window->minimumSize()));
      QVERIFY(area.contains(ui.window->frameGeometry()));
    }
  }

  // Moved and resized, or maximised: the next run opens the same way. A move is written once the
  // window is still, and the whole place again at exit.
  void placeIsKeptAcrossRuns_data() {
    QTest::addColumn<bool>("maximized");
    QTest::newRow("moved and resized") << false;
    QTest::newRow("maximised") << true;
  }
  void placeIsKeptAcrossRuns() {
    QFETCH(bool, maximized);
    QTemporaryDir dir;
    seedReturning(dir.path());
    const QRect area = availableArea();
    QRect moved;
    {
      FileRig first(dir.path());
      first.waitForStart();
      moved = QRect(area.x() + 30, area.y() + 10, 360, first.window->minimumHeight() + 10);
      first.window->setGeometry(moved);
      QTRY_COMPARE(keptGeometry(dir.path()), std::optional(window_placement::toText(moved)));
      if (maximized) {
        first.window->showMaximized();
        QTRY_VERIFY(first.window->windowStates() & Qt::WindowMaximized);
      }
      QSignalSpy exit(first.app.get(), &VpnApp::exitRequested);
      first.window->close();
      QCOMPARE(exit.count(), 1);
    }
    const auto keptMaximized =
        run(SettingsPreferencesStore(dir.path()).read(storage_keys::windowMaximized));
    QCOMPARE(keptMaximized, std::optional(maximized));
    QCOMPARE(keptGeometry(dir.path()), std::optional(window_placement::toText(moved)));

    FileRig second(dir.path());
    second.waitForStart();
    QCOMPARE(bool(second.window->windowStates() & Qt::WindowMaximized), maximized);
    if (maximized) second.window->showNormal();
    QTRY_COMPARE(second.window->geometry(), moved);
  }

  // On the smallest window every dialog keeps its buttons inside the window; its text scrolls.
  void dialogsKeepTheirButtonsInSight_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("update, long description")
        << "zh"
        << "updateDialog" << QStringList{"updateLater", "updateDownload"};
    QTest::newRow("external control")
        << "zh"
        << "externalControlDialog" << QStringList{"externalControlCancel", "externalControlOk"};
    const QStringList closeButtons{"closeDialogCancel", "closeDialogExit", "closeDialogMinimize"};
    QTest::newRow("close while connected") << "zh"
                                           << "closeDialog" << closeButtons;
    QTest::newRow("close while connected, English") << "en"
                                                    << "closeDialog" << closeButtons;
    QTest::newRow("no browser for the update, English")
        << "en"
        << "updateLinkDialog" << QStringList{"updateLinkCopy", "updateLinkOk"};
  }
  void dialogsKeepTheirButtonsInSight() {
    QFETCH(QString, language);
    QFETCH(QString, dialog);
    QFETCH(QStringList, buttons);
    Ui ui(dialog == "externalControlDialog" ? QHash<QString, QVariant>{{"tutorial_seen", true}}
                                            : Ui::returning());
    ui.window->resize(ui.window->minimumSize());
    QTRY_COMPARE(ui.window->contentItem()->size(), QSizeF(ui.window->minimumSize()));
    QStringList longText;
    for (int i = 0; i < 40; ++i) longText << QString("Change %1 of this release.").arg(i);
    offerUpdate(ui, "https://example.com/dl/9.9.9", longText.join('\n'));
    ui.app->openUrl = [](const QUrl&) { return false; };
    QTRY_VERIFY(ui.app->controller());
    ui.app->chooseLanguage(language);
    if (dialog != "externalControlDialog") ui.signIn();
    if (dialog == "closeDialog") {
      QVERIFY(openedPopup(ui, "updateDialog"));
      ui.click("updateLater");
      QTRY_VERIFY(!ui.object("updateDialog")->property("visible").toBool());
      ui.simulated().forceState("connected");
      QTRY_COMPARE(ui.c().status(), VpnStatus::connected);
      ui.window->close();
    }
    if (dialog == "updateLinkDialog") {
      QVERIFY(openedPopup(ui, "updateDialog"));
      ui.click("updateDownload");
    }
    QObject* popup = openedPopup(ui, dialog);
    QVERIFY(popup);
    for (const QString& name : buttons) {
      QQuickItem* button = ui.item(name);
      QVERIFY2(button, qPrintable(name));
      QVERIFY2(reachable(ui.window, button), qPrintable(name));
      // Wide enough for its whole text.
      QVERIFY2(button->width() >= button->implicitWidth() - 0.5, qPrintable(name));
    }
    if (dialog == "updateDialog") {
      auto* scroller = ui.item("updateScroller");
      QVERIFY(scroller->property("contentHeight").toReal() > scroller->height());
      QVERIFY(reachable(ui.window, ui.item("updateContent")));
    }
  }

  // The wizard's failure screen on the smallest window: a long reason scrolls, Retry stays
  // reachable.
  void wizardFailureKeepsRetryInSight() {
    Ui ui(Ui::returning());
    ui.window->resize(ui.window->minimumSize());
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    QStringList reason;
    for (int i = 0; i < 12; ++i) reason << ui.t("err_certificate");
    ui.app->wizard()->showFailedSignIn(ui.backend.url(), "alice", reason.join(' '));
    QTRY_VERIFY(ui.shown("errorView"));
    ui.settle();
    QVERIFY(reachable(ui.window, ui.item("wizardRetry")));
    ui.click("wizardRetry");
    QTRY_VERIFY(ui.shown("addressField"));
  }

  // "Update now" without a browser says so and gives the address, with what carries a secret
  // masked on screen; Copy takes the whole address. A browser that takes it shows nothing more.
  void noBrowserSaysSoAndGivesTheAddress_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("shown");
    QTest::newRow("zh, no browser") << "zh"
                                    << "https://example.com/dl/varrowmede-9.9.9.exe" << false
                                    << "https://example.com/dl/varrowmede-9.9.9.exe";
    QTest::newRow("en, no browser, signed address")
        << "en"
        << "https://example.com/dl?token=t0ken-secret&v=9" << false
        << "https://example.com/dl?token=******&v=9";
    QTest::newRow("zh, a browser takes it")
        << "zh"
        << "https://example.com/dl?token=t0ken-secret" << true << QString();
  }
  void noBrowserSaysSoAndGivesTheAddress() {
    QFETCH(QString, language);
    QFETCH(QString, address);
    QFETCH(bool, opens);
    QFETCH(QString, shown);
    LogCapture log;
    Ui ui(Ui::returning());
    QList<QUrl> asked;
    ui.app->openUrl = [&asked, opens](const QUrl& url) {
      asked.append(url);
      return opens;
    };
    offerUpdate(ui, address);
    QTRY_VERIFY(ui.app->controller());
    ui.app->chooseLanguage(language);
    ui.signIn();
    QVERIFY(openedPopup(ui, "updateDialog"));
    ui.click("updateDownload");
    QTRY_COMPARE(asked.size(), 1);
    QCOMPARE(asked.first(), QUrl(address));
    if (opens) {
      ui.settle();
      QVERIFY(!ui.object("updateLinkDialog"));
      return;
    }
    QVERIFY(openedPopup(ui, "updateLinkDialog"));
    QCOMPARE(ui.text("updateLinkMessage"), ui.t("update_open_failed"));
    QCOMPARE(ui.text("updateLinkAddress"), shown);
    QCOMPARE(ui.text("updateLinkCopy"), ui.t("update_copy_address"));
    ui.click("updateLinkCopy");
    QCOMPARE(QGuiApplication::clipboard()->text(), address);
    QCOMPARE(ui.text("updateLinkCopy"), ui.t("update_address_copied"));
    QVERIFY(!log.lines.join('\n').contains("t0ken-secret"));
    ui.click("updateLinkOk");
    QTRY_VERIFY(!ui.object("updateLinkDialog")->property("visible").toBool());
  }
};

int main(int argc, char* argv[]) {
  // The laptop screen, for the offscreen platform: it reads its screens from a file.
  QTemporaryDir screens;
  const QString config = screens.filePath("screens.json");
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) return 1;
  file.write(QStringLiteral(R"({"screens": [{"name": "Laptop", "x": 0, "y": 0, "width": %1,
                                             "height": %2, "logicalDpi": 96,
                                             "logicalBaseDpi": 96, "dpr": 1}]})")
                 .arg(kScreen.width())
                 .arg(kScreen.height())
                 .toUtf8());
  file.close();
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toUtf8());
  QGuiApplication app(argc, argv);
  QTEST_SET_MAIN_SOURCE_PATH
  TstWindowFit test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_window_fit.moc"
