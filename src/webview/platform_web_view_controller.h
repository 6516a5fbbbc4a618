#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "webview/platform_web_view.h"

class QQmlEngine;
class QQuickItem;

// The one wrapper over the embedded web view that the screens use. The platform view is made only
// by initialize, so a screen that never shows a page never starts a web engine.
class PlatformWebViewController : public QObject {
  Q_OBJECT

 public:
  // Makes a platform view for a QML engine (none for views that need no engine).
  using Factory = std::function<std::unique_ptr<PlatformWebView>(QQmlEngine*)>;

  explicit PlatformWebViewController(QObject* parent = nullptr);
  ~PlatformWebViewController() override;

  // The factory new controllers use: Qt WebEngine unless a test put a fake in its place.
  static Factory defaultFactory();
  static void setDefaultFactory(Factory factory);

  void setFactory(Factory factory) { _factory = std::move(factory); }
  void setEngine(QQmlEngine* engine) { _engine = engine; }

  // Run after each completed navigation of the view.
  std::function<void()> onPageFinished;

  bool hasView() const { return _view != nullptr; }
  QCoro::Task<void> initialize();
  QCoro::Task<void> loadUrl(QString url);
  // The result as text; a text result may still carry the double quotes of its JSON form.
  QCoro::Task<QString> executeScript(QString script);
  void goBack();
  void goForward();
  void reload();
  void dispose();
  // The surface that shows the view; none before initialize.
  QQuickItem* buildView() const;

 private:
  Factory _factory;
  QQmlEngine* _engine = nullptr;
  std::unique_ptr<PlatformWebView> _view;
};
