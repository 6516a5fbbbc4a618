#include "app/vpn_app.h"

#include <QQuickWindow>

#include "core/common/async.h"
#include "core/log/diagnostic_log.h"

VpnApp::VpnApp(OptionsFactory optionsFactory, QObject* parent)
    : QObject(parent),
      _optionsFactory(std::move(optionsFactory)),
      _locale(std::make_unique<LocaleController>()) {}

VpnApp::~VpnApp() {
  _cleanupBeforeExit();
}

void VpnApp::start() {
  startDetached(_initAsync(), QStringLiteral("initAsync"), QStringLiteral("VpnApp"));
}

QCoro::Task<void> VpnApp::_initAsync() {
  QPointer<VpnApp> self(this);
  // Built outside the co_await expression: g++ 12 mis-compiles a conditional inside one.
  AppDependencies::Options options;
  if (_optionsFactory) options = _optionsFactory();
  auto deps = co_await AppDependencies::build(std::move(options));
  if (!self || _closing) co_return;
  _dependencies = std::move(deps);
  _controller = std::make_unique<AppController>(
      _dependencies->repository.get(), _dependencies->vpnService.get(),
      _dependencies->preferences.get(), _dependencies->secureStore.get());
  _controller->setLocale(_locale->locale());
  emit controllerChanged();
}

void VpnApp::onWindowClose() {
  if (_closing) return;
  _closing = true;
  _cleanupBeforeExit();
  if (_window) _window->destroy();
  emit exitRequested(0);
}

void VpnApp::_cleanupBeforeExit() {
  // The controller goes first: it holds references into the dependencies.
  if (_controller) {
    _controller->dispose();
    _controller.reset();
    emit controllerChanged();
  }
  if (_dependencies) {
    _dependencies->dispose();
    _dependencies.reset();
  }
}

QString VpnApp::statusLabel(int status) const {
  return vpnStatusLabel(static_cast<VpnStatus>(status), _locale->locale());
}
