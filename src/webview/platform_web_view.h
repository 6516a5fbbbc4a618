#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <stdexcept>

class QQuickItem;

// A page the view could not show, with what kind of failure it was, for the failure card:
// "certificate" (the server's certificate was refused), "network" (no connection, no name, a broken
// answer), "httpStatus" (the server answered with an error status, `httpStatus`), or empty for
// anything else. The address is left out: it may carry credentials.
class PageLoadError : public std::runtime_error {
 public:
  PageLoadError(QString kind, int domain, int code)
      : std::runtime_error("page load failed (error domain " + std::to_string(domain) + ", code " +
                           std::to_string(code) + ")"),
        _kind(std::move(kind)),
        _httpStatus(_kind == QLatin1String("httpStatus") ? code : 0) {}
  const QString& kind() const { return _kind; }
  int httpStatus() const { return _httpStatus; }

 private:
  QString _kind;
  int _httpStatus;
};

// The platform's embedded web view, as the screens' wrapper needs it. It lies outside this system:
// the one real implementation sits over Qt WebEngine, tests use a small fake.
class PlatformWebView : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~PlatformWebView() override = default;

  // Waits until the view can take requests; throws when the platform cannot make one.
  virtual QCoro::Task<void> initialize() = 0;
  // Asks the view to load the address and waits until that request has completed; throws when
  // the page could not be reached.
  virtual QCoro::Task<void> load(QString url) = 0;
  // The script's result (invalid when it gave none).
  virtual QCoro::Task<QVariant> runScript(QString script) = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;
  virtual void reload() = 0;
  // The surface that shows the page, or none.
  virtual QQuickItem* item() const = 0;

 signals:
  // A navigation of the view completed (successfully or not).
  void navigationCompleted();
};
