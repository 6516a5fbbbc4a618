#pragma once

#include <QMetaObject>
#include <optional>

#include "core/state/app_controller.h"
#include "webview/web_page_state.h"

// The Orvel tab's state: its page is the service's Orvel address with the session's credentials,
// reloaded whenever those change once the tab is ready.
class OrvelPageState : public WebPageState {
  Q_OBJECT
  Q_PROPERTY(AppController* controller READ controller WRITE setController NOTIFY changed)
  Q_PROPERTY(QString pageUrl READ pageUrl NOTIFY changed)

 public:
  explicit OrvelPageState(QObject* parent = nullptr);

  AppController* controller() const { return _controller; }
  void setController(AppController* controller);
  // The page address now ("" when there is none).
  QString pageUrl() const { return _buildUrl().value_or(QString()); }
  std::optional<QString> lastUrl() const { return _lastUrl; }

  void start() override;
  void retry() override;
  Q_INVOKABLE void goHome();

  std::optional<QString> _buildUrl() const;
  QCoro::Task<void> _initWebView();
  void _onControllerChanged();

 private:
  QPointer<AppController> _controller;
  QMetaObject::Connection _subscription;
  std::optional<QString> _lastUrl;
  bool _started = false;
};
