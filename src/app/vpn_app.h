#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "core/i18n/locale_controller.h"
#include "core/state/app_controller.h"
#include "core/state/app_dependencies.h"

#include <QQuickWindow>

// The root screen's state: owns the locale, the dependencies and the controller, builds them
// without blocking the window, and releases them in order when the window closes.
class VpnApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(AppController* controller READ controller NOTIFY controllerChanged)
  Q_PROPERTY(LocaleController* localeController READ localeController CONSTANT)

 public:
  using OptionsFactory = std::function<AppDependencies::Options()>;

  explicit VpnApp(OptionsFactory optionsFactory = {}, QObject* parent = nullptr);
  ~VpnApp() override;

  // Starts the asynchronous start; the window shows the loading screen until it ends.
  void start();
  void setWindow(QQuickWindow* window) { _window = window; }

  AppController* controller() const { return _controller.get(); }
  LocaleController* localeController() const { return _locale.get(); }
  AppDependencies* dependencies() const { return _dependencies.get(); }

  // The window's close button lands here.
  Q_INVOKABLE void onWindowClose();
  Q_INVOKABLE QString statusLabel(int status) const;

 signals:
  void controllerChanged();
  // The process should end with this exit code.
  void exitRequested(int code);

 private:
  QCoro::Task<void> _initAsync();
  void _cleanupBeforeExit();

  OptionsFactory _optionsFactory;
  std::unique_ptr<LocaleController> _locale;
  std::unique_ptr<AppDependencies> _dependencies;
  std::unique_ptr<AppController> _controller;
  QPointer<QQuickWindow> _window;
  bool _closing = false;
};
