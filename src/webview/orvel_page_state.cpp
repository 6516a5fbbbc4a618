/*
 * Shows a page whose address is built from the controller's data and follows that data as it
 * changes. start subscribes to the controller and runs _initWebView; later changes go through
 * _onControllerChanged, which loads only when the address differs from _lastUrl.
 */
#include "webview/orvel_page_state.h"

#include "core/common/async.h"

namespace {
const QString kSource = QStringLiteral("OrvelPage");
}

OrvelPageState::OrvelPageState(QObject* parent) : WebPageState(parent) {}

void OrvelPageState::setController(AppController* controller) {
  if (_controller == controller) return;
  QObject::disconnect(_subscription);
  _controller = controller;
  // Before start the controller is only stored; start makes the subscription then, so there is
  // never a second one.
  if (_controller && _started) {
    _subscription = QObject::connect(_controller, &AppController::changed, this,
                                     &OrvelPageState::_onControllerChanged);
  }
  emit changed();
}

// Empty without a controller, its info or a non-empty address.
std::optional<QString> OrvelPageState::_buildUrl() const {
  if (!_controller || !_controller->liInfo()) return std::nullopt;
  const QString orvel = _controller->liInfo()->orvelUrl.value_or(QString());
  if (orvel.isEmpty()) return std::nullopt;
  return _controller->buildAuthUrl(orvel);
}

void OrvelPageState::start() {
  if (_started) return;
  _started = true;
  if (_controller) {
    _subscription = QObject::connect(_controller, &AppController::changed, this,
                                     &OrvelPageState::_onControllerChanged);
  }
  startDetached(_initWebView(), QStringLiteral("initWebView"), kSource);
}

QCoro::Task<void> OrvelPageState::_initWebView() {
  QPointer<OrvelPageState> self(this);
  // Without a page there is nothing to show, and the web engine is not started for nothing.
  if (!_buildUrl()) {
    _lastUrl.reset();
    setState(true, false);
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await webView().initialize();
    if (!self) co_return;
    attachView();
    // Built again because the controller may have changed while the view was initializing.
    _lastUrl = _buildUrl();
    if (_lastUrl) co_await webView().loadUrl(*_lastUrl);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  finishLoading(failure);
}

void OrvelPageState::_onControllerChanged() {
  emit changed();
  // A change during loading is not acted on here.
  if (!ready()) return;
  const std::optional<QString> url = _buildUrl();
  if (url == _lastUrl) return;
  // Also remembers that the address is gone: after A, none, A the page loads again, while A, A
  // loads nothing.
  _lastUrl = url;
  if (!url) return;
  if (!webView().hasView()) {
    // The first page of this tab: the view is made now.
    setState(false, false);
    startDetached(_initWebView(), QStringLiteral("initWebView"), kSource);
    return;
  }
  startDetached(webView().loadUrl(*url), QStringLiteral("loadUrl"), kSource);
}

void OrvelPageState::retry() {
  setState(false, false);
  startDetached(_initWebView(), QStringLiteral("initWebView"), kSource);
}

// Loads even when the address equals _lastUrl, so it leads back from pages opened since.
void OrvelPageState::goHome() {
  const std::optional<QString> url = _buildUrl();
  if (url) startDetached(webView().loadUrl(*url), QStringLiteral("loadUrl"), kSource);
}
