// What the window keeps and says: the connect at start (two window runs over one configuration
// folder), import links that are not used and say why,
// the read messages across a change of language, new messages that do not move the list, the
// switch for messages' desktop notifications and the language menu. Offscreen, against the
// loopback backend, the simulated engine and a notification service of the test's own on a
// private session bus.
#include <QAbstractItemModelTester>
#include <QDBusConnection>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "app/deep_link.h"
#include "app/models/message_list_model.h"
#include "core/i18n/app_strings.h"
#include "core/log/diagnostic_log.h"
#include "private_session_bus.h"
#include "support/app_controller_test_access.h"
#include "window_rig.h"

using Ui = WindowRig;

namespace {

const QString kPassword = QStringLiteral("Pw-4711-never-shown");

// org.freedesktop.Notifications, recording each call's summary.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QStringList summaries;

 public slots:
  uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    Q_UNUSED(appName);
    Q_UNUSED(replacesId);
    Q_UNUSED(icon);
    Q_UNUSED(body);
    Q_UNUSED(actions);
    Q_UNUSED(hints);
    Q_UNUSED(timeout);
    summaries.append(summary);
    return uint(summaries.size());
  }
};

// One run of the window over a configuration folder: the preferences in their file there, the
// secrets in memory (the keychain's part) but handed on to the next run.
class DiskWindow {
 public:
  DiskWindow(const QString& dir, FakeBackend& backend, QHash<QString, QString>& secrets,
             const QString& engineSetting = QStringLiteral("simulated"),
             const QString& engineSocket = QStringLiteral("/nonexistent/engine.sock"))
      : _secrets(secrets) {
    AppConfig config = AppConfig::current();
    config.backendUrl = backend.url();
    config.probeHost = "localhost";
    config.engine = engineSetting;
    config.engineServiceSocket = engineSocket;
    config.configDir = dir;
    AppConfig::override(config);
    app = std::make_unique<VpnApp>([this, config] {
      AppDependencies::Options options;
      options.config = config;  // no preferences store given: the file in the folder
      auto secure = std::make_unique<MemorySecureStore>();
      secure->values = _secrets;
      _secure = secure.get();
      options.secureStore = std::move(secure);
      return options;
    });
    window = loadWindow(engine, *app);
    app->setWindow(window);
    app->start();
  }
  ~DiskWindow() {
    if (_secure && app->dependencies()) _secrets = _secure->values;
  }
  DiskWindow(const DiskWindow&) = delete;
  DiskWindow& operator=(const DiskWindow&) = delete;

  AppController& c() { return *app->controller(); }
  QObject* object(const QString& name) const {
    if (auto* found = window->findChild<QObject*>(name)) return found;
    return Ui::findItem(window->contentItem(), name);
  }
  void click(const QString& name) {
    QQuickItem* target = nullptr;
    QTRY_VERIFY2((target = qobject_cast<QQuickItem*>(object(name))), qPrintable(name));
    QTRY_VERIFY(target->isVisible() && target->isEnabled());
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }
  void select(const QString& nodeName) {
    for (const LiNode& node : c().availableNodes()) {
      if (node.name == nodeName) c().selectNode(node);
    }
  }
  SimulatedEngine* simulated() {
    return qobject_cast<SimulatedEngine*>(app->dependencies()->engine.get());
  }

  std::unique_ptr<VpnApp> app;
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;

 private:
  QHash<QString, QString>& _secrets;
  MemorySecureStore* _secure = nullptr;
};

// Three nodes: Tokyo over WireGuard, Nagoya over SSL VPN, Osaka over either.
void offerNodes(FakeBackend& backend, const QStringList& names) {
  QJsonArray nodes;
  for (const QString& name : names) {
    const QString protocol = name == "Tokyo" ? "wireguard" : name == "Osaka" ? "auto" : "ssl";
    nodes.append(QJsonObject{{"id", int(nodes.size()) + 1},
                             {"name", name},
                             {"url", name.toLower() + ".example.com"},
                             {"protocol", protocol},
                             {"port", 51820},
                             {"public_key", "server-public-key"}});
  }
  backend.liInfo.insert("nodes", nodes);
}

// A returning user's folder: the first-run screens are behind them.
void prepareFolder(const QString& dir) {
  SettingsPreferencesStore store(dir);
  run(store.write(storage_keys::tutorialSeen, true));
  run(store.write(storage_keys::externalControlPrompted, true));
}

// Every text the window's items show.
QStringList shownTexts(QQuickItem* root) {
  QStringList texts;
  if (!root) return texts;
  if (root->isVisible()) {
    const QVariant text = root->property("text");
    if (text.isValid()) texts.append(text.toString());
  }
  for (QQuickItem* child : root->childItems()) texts += shownTexts(child);
  return texts;
}

// The backend's heartbeat pushes one message, then only confirms.
void pushOnce(FakeBackend& backend, const QString& id, const QString& text) {
  auto pending = std::make_shared<bool>(true);
  backend.routes.insert("/api/v1/vpn/heartbeat", [pending, id, text](const auto&) {
    if (!std::exchange(*pending, false)) return FakeBackend::json({{"action", "confirm"}});
    return FakeBackend::json(QJsonObject{
        {"action", "notify"}, {"notification", QJsonObject{{"id", id}, {"text", text}}}});
  });
}

QList<PushMessage> someMessages(int count) {
  QList<PushMessage> messages;
  for (int i = count; i >= 1; --i) {
    messages.append(
        PushMessage{QStringLiteral("m%1").arg(i), QStringLiteral("message %1").arg(i), std::nullopt,
                    false, LocalDateTime::fromLocal(QDateTime(QDate(2026, 1, 1), QTime(9, 0)))});
  }
  return messages;
}

// Scrolls the view around the item (if any) so that the item shows, then clicks it.
void clickInSight(Ui& ui, const QString& name) {
  QTRY_VERIFY2(ui.item(name), qPrintable(name));
  scrollIntoView(ui.item(name));
  ui.click(name);
}

QQuickItem* rowAt(QObject* list, int row) {
  QQuickItem* card = nullptr;
  QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, card), Q_ARG(int, row));
  return card;
}

}  // namespace

class TstRemembered : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QQuickStyle::setStyle("Material");
    QVERIFY(_logDir.isValid());
    diagnostic_log::setLogFile(_logDir.filePath(diagnostic_log::kFileName));
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "no private bus");
    _bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
        QDBusConnection::SessionBus, QStringLiteral("fake-notifications")));
    QVERIFY(_bus->isConnected());
    QVERIFY(_bus->registerObject("/org/freedesktop/Notifications", &_notifications,
                                 QDBusConnection::ExportAllSlots));
    QVERIFY(_bus->registerService("org.freedesktop.Notifications"));
  }
  void cleanupTestCase() {
    _bus.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
  }
  void init() { _notifications.summaries.clear(); }

  // "Connect at start", set on the settings page, connects once the automatic sign-in at start
  // has worked; not while it is off, not when the engine service does
  // not run, and not after a sign-in by hand.
  void connectAtStart_data() {
    QTest::addColumn<bool>("switchOn");
    QTest::addColumn<QString>("engineNext");  // the next run's engine setting
    QTest::addColumn<bool>("passwordKept");   // else the next run's user signs in by hand
    QTest::addColumn<bool>("connects");
    QTest::newRow("on") << true << "simulated" << true << true;
    QTest::newRow("off") << false << "simulated" << true << false;
    QTest::newRow("on, no engine service") << true << "auto" << true << false;
    QTest::newRow("on, signed in by hand") << true << "simulated" << false << false;
  }
  void connectAtStart() {
    QFETCH(bool, switchOn);
    QFETCH(QString, engineNext);
    QFETCH(bool, passwordKept);
    QFETCH(bool, connects);
    QTemporaryDir dir;
    prepareFolder(dir.path());
    FakeBackend backend;
    offerNodes(backend, {"Tokyo", "Osaka"});
    QHash<QString, QString> secrets;
    {
      DiskWindow first(dir.path(), backend, secrets);
      QTRY_VERIFY(first.app->controller());
      run(first.c().login(backend.url(), "alice", "alice-pw"));
      QTRY_COMPARE(first.app->screen(), QString("home"));
      first.select("Tokyo");
      QVERIFY(!first.c().connectAtStart());  // off until the user asks
      first.click("navSettings");
      QObject* toggle = nullptr;
      QTRY_VERIFY((toggle = first.object("settingsConnectAtStartSwitch")));
      QVERIFY(!toggle->property("checked").toBool());
      if (switchOn) {
        first.click("settingsConnectAtStart");
        QTRY_VERIFY(first.c().connectAtStart());
        QTRY_VERIFY(toggle->property("checked").toBool());
      }
    }
    QCOMPARE(QSettings(dir.filePath("preferences.ini"), QSettings::IniFormat)
                 .value("connect_at_start", false)
                 .toBool(),
             switchOn);
    if (!passwordKept) secrets.clear();

    LogCapture log;
    DiskWindow next(dir.path(), backend, secrets, engineNext, dir.filePath("engine.sock"));
    QTRY_VERIFY(next.app->controller());
    if (!passwordKept) {
      QTRY_COMPARE(next.app->screen(), QString("wizard"));
      run(next.c().login(backend.url(), "alice", "alice-pw"));
    }
    QTRY_COMPARE(next.app->screen(), QString("home"));
    QTRY_VERIFY(next.c().loaded());
    if (connects) {
      QTRY_COMPARE(next.c().status(), VpnStatus::connected);
      // A new run has no node chosen: connect takes the service's first.
      QCOMPARE(next.c().selectedNode().value_or(LiNode()).name, QString("Tokyo"));
      QCOMPARE(next.simulated()->methodsCalled().count("connect"), 1);
      run(next.c().disconnect());
      QTRY_COMPARE(next.c().status(), VpnStatus::disconnected);
      return;
    }
    // Decided when loading ended: nothing is on its way.
    QVERIFY(!next.c().busy());
    QCOMPARE(next.c().status(), VpnStatus::disconnected);
    if (next.simulated()) QVERIFY(!next.simulated()->methodsCalled().contains("connect"));
    QCOMPARE(log.count("connect at start skipped: the engine cannot connect now"),
             engineNext == "auto" ? 1 : 0);
    QCOMPARE(log.count("connect at start: connecting"), 0);
  }

  // An import link that is not used says why and what to do, in a notice over whatever screen is
  // up; nothing of the link (its password least of all) reaches the screen or the log.
  void ignoredLinksSayWhy_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("link");  // %URL%: the backend's address
    QTest::addColumn<QString>("noticeKey");
    const QString full = "tessavpn://import?li_url=%URL%&username=alice&password=" + kPassword;
    QTest::newRow("external control off") << "off" << full << "link_ignored_external_control_off";
    QTest::newRow("signed in") << "signed in" << full << "link_ignored_signed_in";
    QTest::newRow("first run, tutorial") << "tutorial" << full << "link_ignored_first_run";
    QTest::newRow("first run, question open") << "question" << full << "link_ignored_first_run";
    QTest::newRow("first run, question declined")
        << "declined" << full << "link_ignored_external_control_off";
    QTest::newRow("first run, before the window started")
        << "before start" << full << "link_ignored_first_run";
    QTest::newRow("sign-in under way") << "signing in" << full << "link_ignored_busy";
    QTest::newRow("no service named")
        << "off"
        << "tessavpn://import?username=alice&password=" + kPassword << "link_not_usable";
  }
  void ignoredLinksSayWhy() {
    QFETCH(QString, situation);
    QFETCH(QString, link);
    QFETCH(QString, noticeKey);
    QHash<QString, QVariant> prefs;
    if (situation == "off" || situation == "signed in" || situation == "signing in")
      prefs = Ui::returning();
    if (situation == "question" || situation == "declined") prefs.insert("tutorial_seen", true);
    prefs.insert("external_control_enabled", situation == "signed in" || situation == "signing in");
    const bool later = situation == "before start" || situation == "signing in";
    Ui ui(prefs, later ? Ui::Start::later : Ui::Start::now);
    link.replace("%URL%", QUrl::toPercentEncoding(ui.backend.url()));
    LogCapture log;

    if (situation == "before start") {
      ui.app->handleLink(link);
      ui.app->start();
    } else if (situation == "signing in") {
      // The automatic sign-in's answer comes slowly: it is still running when the link comes.
      ui.initialPreferences.insert(
          "saved_services", QString(R"([{"id":"a","liUrl":"%1","username":"bob","isActive":true}])")
                                .arg(ui.backend.url()));
      ui.initialSecrets.insert("svc_pwd_a", "bob-pw");
      ui.backend.accounts.insert("bob", "bob-pw");
      const auto signIn = ui.backend.routes.value("/api/v1/auth/login");
      ui.backend.routes.insert("/api/v1/auth/login", [signIn](const auto& request) {
        test_support::ScriptedReply reply = signIn(request);
        for (int i = 0; i < 10; ++i) reply.chunks.append(QByteArray(8, ' '));
        reply.chunks.append(reply.body);
        reply.chunkInterval = std::chrono::milliseconds(100);
        return reply;
      });
      ui.app->start();
      QTRY_COMPARE(ui.app->screen(), QString("signingIn"));
    } else if (situation == "tutorial") {
      QTRY_COMPARE(ui.app->screen(), QString("tutorial"));
    } else {
      QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    }
    if (situation == "signed in") ui.signIn();
    if (situation == "question" || situation == "declined") {
      QObject* dialog = nullptr;
      QTRY_VERIFY((dialog = ui.object("externalControlDialog")));
      QTRY_VERIFY(dialog->property("visible").toBool());
      if (situation == "declined") {
        QMetaObject::invokeMethod(dialog, "reject");
        QTRY_VERIFY(!dialog->property("visible").toBool());
      }
    }
    if (situation != "before start") ui.app->handleLink(link);

    QTRY_VERIFY(ui.shown("appNotice"));
    QString expected = ui.t(noticeKey);
    if (situation == "signed in") expected = expected.arg("Demo Service");
    QCOMPARE(ui.text("appNotice"), expected);
    QVERIFY(log.count("import link ignored: ") >= 1);
    // Not used: no sign-in started with it (one would hold the controller at once), no address
    // handed to the wizard.
    if (situation != "signing in") QVERIFY(!ui.c().busy());
    QVERIFY(ui.c().pendingLiUrl().isEmpty());
    for (const auto& request : ui.backend.http().requests())
      QVERIFY(!request.body.contains(kPassword.toUtf8()));
    for (const QString& text : shownTexts(ui.window->contentItem()))
      QVERIFY2(!text.contains(kPassword), qPrintable(text));
    for (const QString& line : std::as_const(log.lines)) QVERIFY(!line.contains(kPassword));
    QFile file(diagnostic_log::logFilePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    QVERIFY(written.contains("import link ignored"));
    QVERIFY(!written.contains(kPassword.toUtf8()));
    if (situation == "signing in") QTRY_COMPARE(ui.app->screen(), QString("home"));
  }

  // Which links are used, and the reason for the others, by what the window is doing.
  void linkUseBySituation_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("externalControl");
    QTest::addColumn<bool>("questionOpen");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<LinkUse>("use");
    const QString full = "tessavpn://import?li_url=a.example&username=u&password=p";
    const QString address = "tessavpn://import?li_url=a.example";
    QTest::newRow("signs in") << full << false << true << false << false << LinkUse::signIn;
    QTest::newRow("fills in the address")
        << address << false << true << false << false << LinkUse::fillAddress;
    QTest::newRow("an address while busy")
        << address << false << true << false << true << LinkUse::fillAddress;
    QTest::newRow("busy") << full << false << true << false << true << LinkUse::busy;
    QTest::newRow("signed in, external control off")
        << full << true << false << false << false << LinkUse::signedIn;
    QTest::newRow("signed in") << address << true << true << false << false << LinkUse::signedIn;
    QTest::newRow("question open") << full << false << false << true << false << LinkUse::firstRun;
    QTest::newRow("external control off")
        << address << false << false << false << false << LinkUse::externalControlOff;
    QTest::newRow("other host") << "tessavpn://add?li_url=a" << false << true << false << false
                                << LinkUse::notUsable;
  }
  void linkUseBySituation() {
    QFETCH(QString, link);
    QFETCH(bool, signedIn);
    QFETCH(bool, externalControl);
    QFETCH(bool, questionOpen);
    QFETCH(bool, busy);
    QFETCH(LinkUse, use);
    const LinkContext context{signedIn, externalControl, questionOpen, busy};
    QCOMPARE(int(linkUse(parseImportLink(link), context)), int(use));
    const bool used = use == LinkUse::signIn || use == LinkUse::fillAddress;
    QCOMPARE(QString(linkNoticeKey(use)).isEmpty(), used);
    QCOMPARE(linkIgnoredReason(use).isEmpty(), used);
  }

  // Reading the messages counts for the run, not for the screens: a new language makes the
  // screens again, and the badge stays at what is unread.
  void readMessagesStayReadAcrossALanguageSwitch_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("to English") << "en";
    QTest::newRow("to the system's") << "system";
  }
  void readMessagesStayReadAcrossALanguageSwitch() {
    QFETCH(QString, language);
    Ui ui(Ui::returning());
    ui.signIn();
    AppControllerTestAccess::of(ui.c())._setMessages(someMessages(37));
    ui.c().notifyListeners();
    QTRY_VERIFY(ui.shown("navSettingsBadge"));
    QCOMPARE(ui.object("navSettingsBadge")->property("count").toInt(), 37);
    ui.click("navSettings");
    ui.click("settingsMessages");
    QTRY_VERIFY(ui.object("messagesList"));
    QTRY_VERIFY(!ui.shown("navSettingsBadge"));
    ui.back();

    ui.click("settingsLanguage");
    ui.click("language_" + language);
    QTRY_COMPARE(ui.app->languageChoice(), language);
    // The screens made again, in the new language.
    QTRY_COMPARE(ui.text("navSettings"), ui.t("nav_settings"));
    QVERIFY(ui.text("navSettings") != AppStrings::forLocale(AppLocale::zh).value("nav_settings"));
    ui.settle();
    QCOMPARE(ui.object("navSettingsBadge")->property("count").toInt(), 0);
    QVERIFY(!ui.shown("navSettingsBadge"));
    QCOMPARE(ui.text("settingsMessages"), ui.t("messages_title"));

    // Only what comes after counts.
    pushOnce(ui.backend, "m38", "one more");
    run(AppControllerTestAccess::of(ui.c())._doHeartbeat());
    QTRY_VERIFY(ui.shown("navSettingsBadge"));
    QCOMPARE(ui.object("navSettingsBadge")->property("count").toInt(), 1);
    ui.app->chooseLanguage("zh");  // the next case starts in the default again
  }

  // The message rows follow the controller's list message by message: new ones are inserted,
  // gone ones removed, changed ones updated; only a new order resets the list.
  void messageRowsFollowByIdentity_data() {
    QTest::addColumn<QStringList>("before");  // message ids, newest first; "id:text" for a text
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("inserts");
    QTest::addColumn<int>("removes");
    QTest::addColumn<int>("changes");
    QTest::addColumn<int>("moves");
    QTest::newRow("one new") << QStringList{"b", "a"} << QStringList{"c", "b", "a"} << 1 << 0 << 0
                             << 0;
    QTest::newRow("two new at once")
        << QStringList{"a"} << QStringList{"c", "b", "a"} << 1 << 0 << 0 << 0;
    QTest::newRow("the same id again")
        << QStringList{"a"} << QStringList{"a", "a"} << 1 << 0 << 0 << 0;
    QTest::newRow("a text changed")
        << QStringList{"b", "a"} << QStringList{"b", "a:edited"} << 0 << 0 << 1 << 0;
    QTest::newRow("cleared") << QStringList{"b", "a"} << QStringList{} << 0 << 1 << 0 << 0;
    QTest::newRow("new order") << QStringList{"b", "a"} << QStringList{"a", "b"} << 0 << 0 << 0
                               << 1;
  }
  void messageRowsFollowByIdentity() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(int, inserts);
    QFETCH(int, removes);
    QFETCH(int, changes);
    QFETCH(int, moves);
    const auto messages = [](const QStringList& ids) {
      QList<PushMessage> list;
      for (const QString& id : ids) {
        PushMessage message;
        message.id = id.section(':', 0, 0);
        message.text = id.contains(':') ? id.section(':', 1) : QStringLiteral("text");
        list.append(message);
      }
      return list;
    };
    MemoryPreferencesStore prefs;
    MemorySecureStore secure;
    AppController c(nullptr, nullptr, &prefs, &secure);
    MessageListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setController(&c);
    AppControllerTestAccess::of(c)._setMessages(messages(before));
    c.notifyListeners();
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    AppControllerTestAccess::of(c)._setMessages(messages(after));
    c.notifyListeners();
    QCOMPARE(inserted.size(), inserts);
    QCOMPARE(removed.size(), removes);
    QCOMPARE(changed.size(), changes);
    QCOMPARE(moved.size(), moves);
    // A new order moves the rows: the list is never reset.
    QCOMPARE(reset.size(), 0);
    QStringList shown;
    for (int row = 0; row < model.rowCount(); ++row) {
      const QModelIndex at = model.index(row);
      const QString text = model.data(at, MessageListModel::TextRole).toString();
      const QString id = model.data(at, MessageListModel::MessageIdRole).toString();
      shown.append(text == "text" ? id : id + ':' + text);
    }
    QCOMPARE(shown, after);
  }

  // A pushed message comes in as one new row at the top; what the list shows stays where it is,
  // and a pill says that something new is above, and takes the reader there.
  void newMessageKeepsTheListInPlace_data() {
    QTest::addColumn<qreal>("scrolledTo");  // fraction of the list scrolled past
    QTest::newRow("at the top") << 0.0;
    QTest::newRow("halfway down") << 0.5;
  }
  void newMessageKeepsTheListInPlace() {
    QFETCH(qreal, scrolledTo);
    Ui ui(Ui::returning());
    ui.signIn();
    AppControllerTestAccess::of(ui.c())._setMessages(someMessages(30));
    ui.c().notifyListeners();
    ui.click("navSettings");
    ui.click("settingsMessages");
    QObject* list = nullptr;
    QTRY_VERIFY((list = ui.object("messagesList")));
    QTRY_COMPARE(list->property("count").toInt(), 30);
    auto* view = qobject_cast<QQuickItem*>(list);
    const qreal range = list->property("contentHeight").toReal() - view->height();
    QVERIFY(range > 0);
    list->setProperty("contentY", list->property("originY").toReal() + range * scrolledTo);
    ui.settle();
    int top = -1;
    const qreal contentY = list->property("contentY").toReal();
    for (qreal y = contentY; top < 0 && y < contentY + view->height(); y += 4)
      QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, top), Q_ARG(qreal, 0),
                                Q_ARG(qreal, y));
    QVERIFY(top >= 0);
    QQuickItem* topCard = rowAt(list, top);
    QVERIFY(topCard);
    const QString topText = shownTexts(topCard).join('|');
    const qreal topY = topCard->mapToScene(QPointF(0, 0)).y();

    auto* model = list->property("model").value<QAbstractItemModel*>();
    QVERIFY(model);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    pushOnce(ui.backend, "m31", "the newest");
    run(AppControllerTestAccess::of(ui.c())._doHeartbeat());
    QTRY_COMPARE(list->property("count").toInt(), 31);
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(inserted.first().at(1).toInt(), 0);
    QCOMPARE(inserted.first().at(2).toInt(), 0);
    QCOMPARE(reset.size(), 0);
    ui.settle();
    // The same card, at the same place on the screen.
    QQuickItem* sameCard = rowAt(list, top + 1);
    QVERIFY(sameCard);
    QCOMPARE(shownTexts(sameCard).join('|'), topText);
    QCOMPARE(sameCard->mapToScene(QPointF(0, 0)).y(), topY);
    QTRY_VERIFY(ui.shown("messagesNewAbove"));
    QCOMPARE(ui.text("messagesNewAbove"), ui.t("messages_new_above").arg(1));
    QVERIFY(!ui.shown("navSettingsBadge"));  // read: the list is open

    ui.click("messagesNewAbove");
    QTRY_VERIFY(list->property("atYBeginning").toBool());
    QVERIFY(!ui.shown("messagesNewAbove"));
    QQuickItem* newest = rowAt(list, 0);
    QVERIFY(newest);
    QVERIFY(shownTexts(newest).contains("the newest"));
  }

  // The switch silences the desktop notifications of pushed messages, and only those.
  void messageNotificationsSwitch_data() {
    QTest::addColumn<bool>("silenced");
    QTest::newRow("on, as at first") << false;
    QTest::newRow("silenced") << true;
  }
  void messageNotificationsSwitch() {
    QFETCH(bool, silenced);
    Ui ui(Ui::returning());
    ui.signIn();
    QVERIFY(ui.c().messageNotificationsEnabled());
    ui.click("navSettings");
    QTRY_VERIFY(ui.object("settingsMessageNotificationsSwitch"));
    QVERIFY(ui.object("settingsMessageNotificationsSwitch")->property("checked").toBool());
    if (silenced) {
      ui.click("settingsMessageNotifications");
      QTRY_VERIFY(!ui.c().messageNotificationsEnabled());
      QTRY_VERIFY(!ui.object("settingsMessageNotificationsSwitch")->property("checked").toBool());
      QTRY_COMPARE(ui.prefs().values.value("message_notifications"), QVariant(false));
    }
    const AppStrings& zh = AppStrings::forLocale(AppLocale::zh);
    run(ui.c().connect());
    QTRY_COMPARE(_notifications.summaries, QStringList{zh.value("notify_connected")});
    pushOnce(ui.backend, "m1", "maintenance tonight");
    run(AppControllerTestAccess::of(ui.c())._doHeartbeat());
    QCOMPARE(ui.c().messages().size(), 1);
    // The loss comes after the message on the same bus: had the message been told, it would be
    // there first.
    ui.simulated().forceState("error", "tunnel dropped");
    QStringList expected{zh.value("notify_connected")};
    if (!silenced) expected.append(zh.value("notify_message"));
    expected.append(zh.value("notify_connection_lost"));
    QTRY_COMPARE(_notifications.summaries, expected);
  }

  // The language menu is a choice of one: the language in force is marked, also after choosing
  // it again, and every label is whole at the smallest window.
  void languageMenuMarksTheCurrentChoice_data() {
    QTest::addColumn<QStringList>("chosen");
    QTest::addColumn<QString>("marked");
    QTest::newRow("the current one again") << QStringList{"zh"} << "zh";
    QTest::newRow("another, then it again") << QStringList{"en", "en"} << "en";
    QTest::newRow("the system's, then Chinese") << QStringList{"system", "zh"} << "zh";
    QTest::newRow("Chinese, then English") << QStringList{"zh", "en"} << "en";
  }
  void languageMenuMarksTheCurrentChoice() {
    QFETCH(QStringList, chosen);
    QFETCH(QString, marked);
    Ui ui(Ui::returning());
    ui.window->resize(ui.window->minimumSize());
    ui.signIn();
    ui.click("navSettings");
    const auto menuShown = [&ui] {
      QObject* menu = ui.object("languageMenu");
      return menu && menu->property("opened").toBool();
    };
    for (const QString& choice : chosen) {
      clickInSight(ui, "settingsLanguage");
      QTRY_VERIFY(menuShown());
      ui.click("language_" + choice);
      QTRY_COMPARE(ui.app->languageChoice(), choice);
      QTRY_VERIFY(!ui.object("languageMenu") ||
                  !ui.object("languageMenu")->property("visible").toBool());
    }
    clickInSight(ui, "settingsLanguage");
    QTRY_VERIFY(menuShown());
    for (const QString choice : {"zh", "en", "system"}) {
      auto* item = qobject_cast<QQuickItem*>(ui.object("language_" + choice));
      QVERIFY(item);
      QCOMPARE(item->property("checked").toBool(), choice == marked);
      auto* label = item->property("contentItem").value<QQuickItem*>();
      QVERIFY(label);
      QVERIFY(!label->property("truncated").toBool());
      QCOMPARE(label->property("text").toString(), ui.t(choice == "zh"   ? "language_zh"
                                                        : choice == "en" ? "language_en"
                                                                         : "language_system"));
      // Room for the whole label on one line: nothing cut, nothing wrapped.
      QVERIFY2(item->implicitWidth() <= item->width(), qPrintable(choice));
      QVERIFY2(label->property("contentWidth").toReal() <= label->width(), qPrintable(choice));
      QVERIFY(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).right() <=
              ui.window->width());
    }
    QMetaObject::invokeMethod(ui.object("languageMenu"), "close");
    ui.app->chooseLanguage("zh");  // the next case starts in the default again
  }

 private:
  QTemporaryDir _logDir;
  FakeNotifications _notifications;
  std::unique_ptr<QDBusConnection> _bus;
};

int main(int argc, char** argv) {
  // Before the application object, which reads the bus's address: no notification reaches the
  // desktop the tests run on.
  const PrivateSessionBus bus;
  QGuiApplication app(argc, argv);
  TstRemembered tests;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tests, argc, argv);
}

#include "tst_remembered.moc"
