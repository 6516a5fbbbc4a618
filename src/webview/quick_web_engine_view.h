#pragma once

#include <QPointer>
#include <QUrl>
#include <chrono>

#include "webview/platform_web_view.h"

class QQmlEngine;

// The platform web view over Qt WebEngine: a WebEngineView made from a small QML surface in the
// screen's QML engine. Navigation and script results come back through the surface's signals.
class QuickWebEngineView : public PlatformWebView {
  Q_OBJECT

 public:
  struct Timing {
    // A page still loading after this is shown as it is; the user sees the view's own progress.
    std::chrono::milliseconds loadLimit{20000};
    std::chrono::milliseconds scriptLimit{5000};
  };

  explicit QuickWebEngineView(QQmlEngine* engine);
  void setTiming(Timing timing) { _timing = timing; }
  ~QuickWebEngineView() override;

  QCoro::Task<void> initialize() override;
  QCoro::Task<void> load(QString url) override;
  QCoro::Task<QVariant> runScript(QString script) override;
  void goBack() override;
  void goForward() override;
  void reload() override;
  QQuickItem* item() const override;

 signals:
  void _navigationFinished(int status, const QUrl& url, int errorDomain, int errorCode);
  void _scriptFinished(int token, const QVariant& result);

 private slots:
  void _onNavigationFinished(int status, const QUrl& url, int errorDomain, int errorCode);
  void _onScriptFinished(int token, const QVariant& result);

 private:
  QPointer<QQmlEngine> _engine;
  Timing _timing;
  QPointer<QQuickItem> _item;
  int _nextScript = 0;
};
