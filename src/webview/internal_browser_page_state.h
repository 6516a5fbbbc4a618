#pragma once

#include "webview/web_page_state.h"

// The in-app browser's state: the address and title its opener gave, and the title of the page
// shown once a navigation has finished.
class InternalBrowserPageState : public WebPageState {
  Q_OBJECT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY changed)
  Q_PROPERTY(QString initialTitle READ initialTitle WRITE setInitialTitle NOTIFY changed)
  Q_PROPERTY(QString pageTitle READ pageTitle NOTIFY changed)

 public:
  explicit InternalBrowserPageState(QObject* parent = nullptr);

  QString url() const { return _url; }
  void setUrl(const QString& url) { _url = url; }
  QString initialTitle() const { return _initialTitle; }
  void setInitialTitle(const QString& title);
  QString pageTitle() const { return _pageTitle; }

  void start() override;
  void retry() override;
  Q_INVOKABLE void goHome();

  QCoro::Task<void> _init();
  QCoro::Task<void> _onPageFinished();

 private:
  QString _url;
  QString _initialTitle;
  QString _pageTitle;
};
