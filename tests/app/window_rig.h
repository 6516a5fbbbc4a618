#pragma once

#include <QQmlApplicationEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <algorithm>

#include "app/application.h"
#include "app/vpn_app.h"
#include "controller_rig.h"
#include "engine/simulated_engine.h"
#include "test_util.h"

// The real window over the real controller, with in-memory stores, the loopback backend and the
// simulated engine, offscreen.
// Scrolls the view around ITEM (if any) so that the item shows, as a user would.
inline void scrollIntoView(QQuickItem* item) {
  for (QQuickItem* view = item->parentItem(); view; view = view->parentItem()) {
    if (!view->inherits("QQuickFlickable")) continue;
    auto* content = view->property("contentItem").value<QQuickItem*>();
    const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
    const qreal last = std::max(0.0, view->property("contentHeight").toReal() - view->height());
    view->setProperty("contentY", std::clamp(top + item->height() - view->height(), 0.0, last));
    return;
  }
}

// True when ITEM shows whole inside WINDOW, once the view around it has scrolled to it.
inline bool reachable(QQuickWindow* window, QQuickItem* item) {
  scrollIntoView(item);
  const QRectF shown = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return item->isVisible() && QRectF(0, 0, window->width(), window->height()).contains(shown);
}

class WindowRig {
 public:
  enum class Start { now, later };

  // With "auto" or "system" the engine service is whatever serves engineServiceSocket (never the
  // machine's own service).
  explicit WindowRig(
      QHash<QString, QVariant> preferences = {}, Start start = Start::now,
      const QString& engineSetting = QStringLiteral("simulated"),
      const QString& engineServiceSocket = QStringLiteral("/nonexistent/engine.sock"))
      : initialPreferences(std::move(preferences)) {
    AppConfig config = AppConfig::current();
    config.backendUrl = backend.url();
    config.probeHost = "localhost";
    config.engine = engineSetting;
    config.engineServiceSocket = engineServiceSocket;
    AppConfig::override(config);
    // Read at the start: a test that starts later can still fill the stores.
    app = std::make_unique<VpnApp>([this, config] {
      AppDependencies::Options options;
      options.config = config;
      auto prefs = std::make_unique<MemoryPreferencesStore>();
      prefs->values = initialPreferences;
      options.preferences = std::move(prefs);
      auto secure = std::make_unique<MemorySecureStore>();
      secure->values = initialSecrets;
      options.secureStore = std::move(secure);
      return options;
    });
    window = loadWindow(engine, *app);
    app->setWindow(window);
    if (start == Start::now) app->start();
  }

  // Skips the first-run screens.
  static QHash<QString, QVariant> returning() {
    return {{"tutorial_seen", true}, {"external_control_prompted", true}};
  }

  // List delegates are items of their view but no QObject children: walk the item tree too.
  static QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems()) {
      if (QQuickItem* found = findItem(child, name)) return found;
    }
    return nullptr;
  }
  QQuickItem* item(const QString& name) const {
    if (auto* found = window->findChild<QQuickItem*>(name)) return found;
    return findItem(window->contentItem(), name);
  }
  QObject* object(const QString& name) const {
    if (auto* found = window->findChild<QObject*>(name)) return found;
    return findItem(window->contentItem(), name);
  }
  bool shown(const QString& name) const {
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }
  QString text(const QString& name) const { return object(name)->property("text").toString(); }
  void click(const QString& name) {
    // A screen that is still sliding in or out takes no clicks.
    if (QObject* screens = stack()) QTRY_VERIFY(!screens->property("busy").toBool());
    QTRY_VERIFY2(item(name), qPrintable("no item " + name));
    QQuickItem* target = item(name);
    QTRY_VERIFY2(target->isVisible() && target->isEnabled(), qPrintable(name + " not clickable"));
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }
  // Waits for the next frame, by which every layout has taken its place (a wrapped text that just
  // appeared moves what follows it).
  void settle() {
    QSignalSpy frame(window, &QQuickWindow::frameSwapped);
    window->requestUpdate();
    QVERIFY(frame.wait());
  }
  QObject* stack() const { return object("homeStack"); }
  // Leaves the screen on top of the home's stack.
  void back() {
    QQmlExpression pop(qmlContext(stack()), stack(), "pop()");
    pop.evaluate();
    QTRY_VERIFY(!stack()->property("busy").toBool());
  }

  MemoryPreferencesStore& prefs() {
    return static_cast<MemoryPreferencesStore&>(*app->dependencies()->preferences);
  }
  SecureStore& secure() { return *app->dependencies()->secureStore; }
  SimulatedEngine& simulated() {
    return *qobject_cast<SimulatedEngine*>(app->dependencies()->engine.get());
  }
  AppController& c() { return *app->controller(); }
  QString t(const QString& key) const { return app->t(key); }
  // A second node, over SSL, beside the backend's one.
  void addSecondNode() {
    QJsonObject second = backend.node;
    second.insert("id", 2);
    second.insert("name", "Second");
    second.insert("protocol", "ssl");
    backend.liInfo.insert("nodes", QJsonArray{backend.node, second});
  }
  void signIn() {
    QTRY_VERIFY(app->controller());
    run(c().login(backend.url(), "alice", "alice-pw"));
    QTRY_COMPARE(app->screen(), QString("home"));
  }

  QHash<QString, QVariant> initialPreferences;
  QHash<QString, QString> initialSecrets;
  FakeBackend backend;
  std::unique_ptr<VpnApp> app;
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;
};
