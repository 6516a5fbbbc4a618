#pragma once

#include "webview/web_page_state.h"

// The state of the service page embedded in the Connect page: the address it loads and the
// height of its content, measured after each navigation.
class ServiceWebViewState : public WebPageState {
  Q_OBJECT
  Q_PROPERTY(QString loadUrl READ loadUrl WRITE setLoadUrl NOTIFY changed)
  Q_PROPERTY(double contentHeight READ contentHeight NOTIFY changed)

 public:
  static constexpr double kInitialHeight = 320;
  static constexpr double kMinHeight = 100;
  static constexpr double kMaxHeight = 2000;

  explicit ServiceWebViewState(QObject* parent = nullptr);

  QString loadUrl() const { return _loadUrl; }
  // A new address is loaded at once when the view is ready; before that it is only kept.
  void setLoadUrl(const QString& url);
  double contentHeight() const { return _contentHeight; }

  void start() override;
  void retry() override;

  QCoro::Task<void> _init();
  QCoro::Task<void> _measureHeight();

 private:
  void _beginInit();

  QString _loadUrl;
  double _contentHeight = kInitialHeight;
  bool _started = false;
  bool _initStarted = false;
};
