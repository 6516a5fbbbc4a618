#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

#include "window_rig.h"

namespace {

// The window, active, so its keyboard focus is real.
struct Ui : WindowRig {
  Ui() : WindowRig(returning()) {
    window->requestActivate();
    activated = QTest::qWaitForWindowActive(window);
  }

  QQuickItem* focused() const { return window->activeFocusItem(); }
  QString focusedName() const { return focused() ? focused()->objectName() : QString(); }
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window, key, modifiers);
  }
  void type(const QString& text) {
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
  }
  // Tabs until the named control has the focus; false when the chain comes round without it.
  bool tabTo(const QString& name) {
    for (int i = 0; i < 40 && focusedName() != name; ++i) press(Qt::Key_Tab);
    return focusedName() == name;
  }
  int depth() const { return stack()->property("depth").toInt(); }
  bool settled() const { return !stack()->property("busy").toBool(); }
  QString screenTitle() const {
    auto* screen = stack()->property("currentItem").value<QObject*>();
    auto* header = screen ? screen->property("header").value<QObject*>() : nullptr;
    return header ? header->property("title").toString() : QString();
  }
  bool popupOpen(const QString& name) const {
    QObject* popup = object(name);
    return popup && popup->property("opened").toBool();
  }
  bool popupShown(const QString& name) const {
    QObject* popup = object(name);
    return popup && popup->property("visible").toBool();
  }
  // The settings tab, reached through the navigation bar.
  bool openSettings() {
    if (!tabTo("navSettings")) return false;
    press(Qt::Key_Return);
    return app->tabIndex() == 2;
  }

  bool activated = false;
};

// The focus ring a control carries, if any.
QQuickItem* ringOf(QQuickItem* control) {
  if (!control) return nullptr;
  for (QQuickItem* child : control->childItems()) {
    if (QByteArray(child->metaObject()->className()).startsWith("FocusRing")) return child;
  }
  return nullptr;
}

bool ringShown(QQuickItem* control) {
  QQuickItem* ring = ringOf(control);
  return ring && ring->isVisible();
}

// True when the whole item shows within the view that scrolls it.
bool inSight(QQuickItem* item) {
  QQuickItem* view = item->parentItem();
  while (view && !view->inherits("QQuickFlickable")) view = view->parentItem();
  if (!view) return false;
  const QRectF shown = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
  return shown.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
}

}  // namespace

class TstKeyboard : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QQuickStyle::setStyle("Material"); }

  // The wizard starts in its first field and goes through its fields in reading order; a failed
  // sign-in puts the keyboard on Retry, which brings it back to the first field; Enter in the last
  // field or on the button signs in.
  void wizardByKeys_data() {
    QTest::addColumn<int>("tabsAfterPassword");
    QTest::addColumn<int>("key");
    QTest::newRow("return in the password field") << 0 << int(Qt::Key_Return);
    QTest::newRow("enter on the add button") << 1 << int(Qt::Key_Enter);
  }
  void wizardByKeys() {
    QFETCH(int, tabsAfterPassword);
    QFETCH(int, key);
    Ui ui;
    QVERIFY(ui.activated);
    QTRY_COMPARE(ui.app->screen(), QString("wizard"));
    AddServicePageState* wizard = ui.app->wizard();
    QTRY_COMPARE(ui.focusedName(), QString("addressFieldInput"));
    ui.type(ui.backend.url());
    QCOMPARE(wizard->address(), ui.backend.url());
    ui.press(Qt::Key_Tab);
    QCOMPARE(ui.focusedName(), QString("usernameFieldInput"));
    ui.type("alice");
    ui.press(Qt::Key_Tab);
    QCOMPARE(ui.focusedName(), QString("passwordFieldInput"));
    ui.type("wrong");
    ui.press(Qt::Key_Tab);
    QCOMPARE(ui.focusedName(), QString("wizardSubmit"));
    ui.press(Qt::Key_Return);
    QTRY_VERIFY(ui.shown("errorView"));
    QTRY_COMPARE(ui.focusedName(), QString("wizardRetry"));
    ui.press(Qt::Key_Return);
    QTRY_VERIFY(ui.shown("addressField"));
    QTRY_COMPARE(ui.focusedName(), QString("addressFieldInput"));
    QCOMPARE(wizard->username(), QString("alice"));  // kept

    ui.press(Qt::Key_Tab);
    ui.press(Qt::Key_Tab);
    QCOMPARE(ui.focusedName(), QString("passwordFieldInput"));
    ui.press(Qt::Key_A, Qt::ControlModifier);
    ui.type("alice-pw");
    QCOMPARE(wizard->password(), QString("alice-pw"));
    for (int i = 0; i < tabsAfterPassword; ++i) ui.press(Qt::Key_Tab);
    ui.press(Qt::Key(key));
    QTRY_COMPARE(ui.app->screen(), QString("home"));
    QCOMPARE(ui.c().username(), QString("alice"));
  }

  // Tab goes down the settings rows one by one, then on to the navigation bar; in the smallest
  // window the list scrolls to show the row the keyboard is on.
  void settingsRowsInReadingOrder() {
    Ui ui;
    QVERIFY(ui.activated);
    ui.window->resize(ui.window->minimumSize());
    ui.signIn();
    QVERIFY(ui.openSettings());
    const QStringList rows{"settingsSplitRouting",
                           "settingsMessages",
                           "settingsMessageNotifications",
                           "settingsServiceManagement",
                           "settingsConnectAtStart",
                           "settingsExternalControl",
                           "settingsLanguage",
                           "settingsLogManagement",
                           "settingsAbout",
                           "navConnect"};
    for (const QString& row : rows) {
      ui.press(Qt::Key_Tab);
      QCOMPARE(ui.focusedName(), row);
      if (row.startsWith("settings")) QVERIFY2(inSight(ui.focused()), qPrintable(row));
    }
  }

  // Enter on a settings row opens its screen; Escape with a dialog open closes only the dialog,
  // the next Escape goes back to the row it came from.
  void settingsScreensByKeys_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("titleKey");
    QTest::addColumn<QString>("opener");  // a control that opens a dialog on the screen
    QTest::addColumn<QString>("dialog");
    QTest::newRow("split routing") << "settingsSplitRouting"
                                   << "local_split_routing" << QString() << QString();
    QTest::newRow("services") << "settingsServiceManagement"
                              << "service_management"
                              << "serviceCard_0Delete"
                              << "deleteServiceDialog";
    QTest::newRow("logs") << "settingsLogManagement"
                          << "log_management"
                          << "logClearButton"
                          << "logClearDialog";
  }
  void settingsScreensByKeys() {
    QFETCH(QString, row);
    QFETCH(QString, titleKey);
    QFETCH(QString, opener);
    QFETCH(QString, dialog);
    Ui ui;
    QVERIFY(ui.activated);
    ui.signIn();
    QVERIFY(ui.openSettings());
    QVERIFY(ui.tabTo(row));
    ui.press(Qt::Key_Return);
    QTRY_COMPARE(ui.depth(), 2);
    QTRY_VERIFY(ui.settled());
    QCOMPARE(ui.screenTitle(), ui.t(titleKey));

    if (!opener.isEmpty()) {
      QVERIFY(ui.tabTo(opener));
      ui.press(Qt::Key_Return);
      QTRY_VERIFY(ui.popupOpen(dialog));
      QCOMPARE(ui.focusedName(), dialog + "Confirm");  // Enter would confirm
      ui.press(Qt::Key_Escape);
      QTRY_VERIFY(!ui.popupShown(dialog));
      QCOMPARE(ui.depth(), 2);
      QCOMPARE(ui.screenTitle(), ui.t(titleKey));
      QTRY_COMPARE(ui.focusedName(), opener);
    }

    ui.press(Qt::Key_Escape);
    QTRY_COMPARE(ui.depth(), 1);
    QCOMPARE(ui.app->tabIndex(), 2);
    QTRY_COMPARE(ui.focusedName(), row);
    QVERIFY(ringShown(ui.focused()));
    ui.press(Qt::Key_Escape);  // nothing left to leave
    QTest::qWait(50);
    QCOMPARE(ui.depth(), 1);
    QCOMPARE(ui.app->screen(), QString("home"));
  }

  // The modify-service dialog opens in its user name field, and Enter there saves.
  void modifyDialogByKeys() {
    Ui ui;
    QVERIFY(ui.activated);
    ui.signIn();
    QVERIFY(ui.openSettings());
    QVERIFY(ui.tabTo("settingsServiceManagement"));
    ui.press(Qt::Key_Enter);
    QTRY_COMPARE(ui.depth(), 2);
    QTRY_VERIFY(ui.settled());
    QVERIFY(ui.tabTo("serviceCard_0Edit"));
    ui.press(Qt::Key_Space);
    QTRY_VERIFY(ui.popupOpen("modifyServiceDialog"));
    QCOMPARE(ui.focusedName(), QString("modifyUsernameField"));
    ui.press(Qt::Key_A, Qt::ControlModifier);
    ui.type("bob");
    ui.press(Qt::Key_Return);
    QTRY_VERIFY(!ui.popupShown("modifyServiceDialog"));
    QTRY_COMPARE(ui.c().services().first().username, QString("bob"));
    QCOMPARE(ui.depth(), 2);
  }

  // The add-rule form starts in its first field; Enter goes on to the address, and Enter there
  // adds the rule and goes back to the list.
  void customRouteByKeys() {
    Ui ui;
    QVERIFY(ui.activated);
    ui.signIn();
    QVERIFY(ui.openSettings());
    QVERIFY(ui.tabTo("settingsSplitRouting"));
    ui.press(Qt::Key_Return);
    QTRY_COMPARE(ui.depth(), 2);
    QTRY_VERIFY(ui.settled());
    QVERIFY(ui.tabTo("customRouteListRow"));
    ui.press(Qt::Key_Return);
    QTRY_COMPARE(ui.depth(), 3);
    QTRY_VERIFY(ui.settled());
    QVERIFY(ui.tabTo("addCustomRouteRow"));
    ui.press(Qt::Key_Return);
    QTRY_COMPARE(ui.depth(), 4);
    QTRY_COMPARE(ui.focusedName(), QString("routeNameField"));
    ui.type("Office");
    ui.press(Qt::Key_Return);
    QCOMPARE(ui.focusedName(), QString("routeTargetField"));
    ui.type("10.1.2.*");
    ui.press(Qt::Key_Return);
    QTRY_COMPARE(ui.depth(), 3);
    QTRY_COMPARE(ui.c().splitRoutes().size(), 1);
    QCOMPARE(ui.c().splitRoutes().first().name, QString("Office"));
    QCOMPARE(ui.c().splitRoutes().first().target, QString("10.1.2.*"));
  }

  // A selector opened from the keyboard starts on the marked entry (the first while none is);
  // Up and Down move, Enter picks, Escape closes without a choice.
  void selectorMenuByKeys() {
    Ui ui;
    QVERIFY(ui.activated);
    ui.addSecondNode();
    ui.signIn();
    QTRY_VERIFY(ui.item("nodeDropdown") && ui.item("nodeDropdown")->isEnabled());
    QVERIFY(!ui.c().selectedNode());

    QVERIFY(ui.tabTo("nodeDropdown"));
    ui.press(Qt::Key_Return);
    QTRY_VERIFY(ui.popupOpen("nodeMenu"));
    QCOMPARE(ui.focusedName(), QString("selectorEntry0"));  // none marked yet: the first
    QVERIFY(ringShown(ui.focused()));
    ui.press(Qt::Key_Down);
    QCOMPARE(ui.focusedName(), QString("selectorEntry1"));
    QVERIFY(ringShown(ui.focused()));
    ui.press(Qt::Key_Down);
    QCOMPARE(ui.focusedName(), QString("selectorAddService"));
    ui.press(Qt::Key_Up);
    QCOMPARE(ui.focusedName(), QString("selectorEntry1"));
    ui.press(Qt::Key_Escape);
    QTRY_VERIFY(!ui.popupShown("nodeMenu"));
    QVERIFY(!ui.c().selectedNode());
    QTRY_COMPARE(ui.focusedName(), QString("nodeDropdown"));

    ui.press(Qt::Key_Space);
    QTRY_VERIFY(ui.popupOpen("nodeMenu"));
    ui.press(Qt::Key_Down);
    QCOMPARE(ui.focusedName(), QString("selectorEntry1"));
    ui.press(Qt::Key_Return);
    QTRY_VERIFY(!ui.popupShown("nodeMenu"));
    QTRY_VERIFY(ui.c().selectedNode());
    QCOMPARE(ui.c().selectedNode()->name, QString("Second"));

    // Opened again, it starts on the entry chosen.
    QTRY_COMPARE(ui.focusedName(), QString("nodeDropdown"));
    ui.press(Qt::Key_Enter);
    QTRY_VERIFY(ui.popupOpen("nodeMenu"));
    QCOMPARE(ui.focusedName(), QString("selectorEntry1"));
    QVERIFY(ui.focused()->property("marked").toBool());
  }

  // The ring follows the keyboard: it shows on the control Tab reached, and a click moves the
  // focus without it.
  void focusRingOnlyForKeyboard() {
    Ui ui;
    QVERIFY(ui.activated);
    ui.signIn();
    QVERIFY(ui.openSettings());
    QVERIFY(ui.tabTo("settingsSplitRouting"));
    QVERIFY(ringShown(ui.item("settingsSplitRouting")));
    ui.press(Qt::Key_Return);
    QTRY_COMPARE(ui.depth(), 2);
    QTRY_VERIFY(ui.settled());
    // Tab starts at the top of the new screen.
    ui.press(Qt::Key_Tab);
    QCOMPARE(ui.focusedName(), QString("splitRoutingBack"));
    QVERIFY(ringShown(ui.focused()));
    ui.press(Qt::Key_Tab);
    QCOMPARE(ui.focusedName(), QString("splitAboutToggle"));
    QVERIFY(ringShown(ui.focused()));
    QVERIFY(!ringShown(ui.item("splitRoutingBack")));

    const bool wasOn = ui.c().splitRoutingEnabled();
    ui.click("splitToggle");
    QTRY_COMPARE(ui.focusedName(), QString("splitToggle"));
    QTRY_COMPARE(ui.c().splitRoutingEnabled(), !wasOn);
    QVERIFY(!ringShown(ui.item("splitToggle")));
    QVERIFY(!ringShown(ui.item("splitAboutToggle")));
    QVERIFY(ringOf(ui.item("splitToggle")));

    ui.press(Qt::Key_Tab);
    QCOMPARE(ui.focusedName(), QString("allowLanToggle"));
    QVERIFY(ringShown(ui.focused()));
    ui.press(Qt::Key_Tab);
    QCOMPARE(ui.focusedName(), QString("customRouteListRow"));
    QVERIFY(ringShown(ui.focused()));
  }
};

QTEST_MAIN(TstKeyboard)
#include "tst_keyboard.moc"
