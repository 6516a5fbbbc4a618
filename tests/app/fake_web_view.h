#pragma once

#include <QCoro/QCoroTimer>
#include <QHash>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>
#include <memory>
#include <stdexcept>

#include "webview/platform_web_view.h"
#include "webview/platform_web_view_controller.h"

// What the fake views of one test saw and how they answer.
struct FakeWebScript {
  QStringList loads;       // every address asked for, across views
  int views = 0;           // views made
  int failLoads = 0;       // so many next loads fail
  bool holdLoads = false;  // loads wait until released
  QHash<QString, QVariant> scriptResults;
  int goBacks = 0;
  int reloads = 0;
};

// The platform web view replaced: loads complete (or fail) as scripted and report a finished
// navigation, scripts answer from the table.
class FakeWebView : public PlatformWebView {
 public:
  explicit FakeWebView(std::shared_ptr<FakeWebScript> script) : _script(std::move(script)) {
    ++_script->views;
  }

  QCoro::Task<void> initialize() override {
    _item = std::make_unique<QQuickItem>();
    co_return;
  }
  QCoro::Task<void> load(QString url) override {
    QPointer<FakeWebView> self(this);
    std::shared_ptr<FakeWebScript> script = _script;
    script->loads.append(url);
    while (script->holdLoads) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (script->failLoads > 0) {
      --script->failLoads;
      throw std::runtime_error("page load failed");
    }
    if (self) emit navigationCompleted();
  }
  QCoro::Task<QVariant> runScript(QString script) override {
    co_return _script->scriptResults.value(script);
  }
  void goBack() override { ++_script->goBacks; }
  void goForward() override {}
  void reload() override { ++_script->reloads; }
  QQuickItem* item() const override { return _item.get(); }

  // Lets a test finish a navigation the way the page would.
  void finishNavigation() { emit navigationCompleted(); }

 private:
  std::shared_ptr<FakeWebScript> _script;
  std::unique_ptr<QQuickItem> _item;
};

inline PlatformWebViewController::Factory fakeWebViewFactory(
    std::shared_ptr<FakeWebScript> script) {
  return [script](QQmlEngine*) -> std::unique_ptr<PlatformWebView> {
    return std::make_unique<FakeWebView>(script);
  };
}
