#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <exception>

#include "webview/platform_web_view_controller.h"

// What the three web screens share: their web view controller, the loading / ready / failed
// states, and the item in which the screen shows the view. A screen made in QML starts when its
// properties are set; one made in C++ (tests) calls start itself.
class WebPageState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  // Why the page failed, for the failure card: "certificate", "network", "httpStatus" (with
  // `failureStatus`), or empty when it is not known.
  Q_PROPERTY(QString failureKind READ failureKind NOTIFY changed)
  Q_PROPERTY(int failureStatus READ failureStatus NOTIFY changed)
  Q_PROPERTY(QQuickItem* host READ host WRITE setHost NOTIFY hostChanged)

 public:
  explicit WebPageState(QObject* parent = nullptr);
  ~WebPageState() override;

  bool ready() const { return _ready; }
  bool failed() const { return _failed; }
  const QString& failureKind() const { return _failureKind; }
  int failureStatus() const { return _failureStatus; }
  QQuickItem* host() const { return _host; }
  void setHost(QQuickItem* host);

  PlatformWebViewController& webView() { return _webView; }

  void classBegin() override {}
  void componentComplete() override;
  virtual void start() = 0;

  Q_INVOKABLE void goBack() { _webView.goBack(); }
  Q_INVOKABLE void goForward() { _webView.goForward(); }
  Q_INVOKABLE void reload() { _webView.reload(); }
  // Back from the failed state to loading, with a new view.
  Q_INVOKABLE virtual void retry() = 0;

 signals:
  void changed();
  void hostChanged();

 protected:
  void setState(bool ready, bool failed);
  // Ready, or failed for the reason `failure` gives.
  void finishLoading(const std::exception_ptr& failure);
  // Puts the view's surface into the screen's host item.
  void attachView();

 private:
  PlatformWebViewController _webView;
  QPointer<QQuickItem> _host;
  bool _ready = false;
  bool _failed = false;
  QString _failureKind;
  int _failureStatus = 0;
};
