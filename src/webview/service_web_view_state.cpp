/*
 * Loads one address into the view and sizes the page by its content. Starting needs both start and
 * an address, in either order; whichever comes second begins _init, which makes the view, attaches
 * it, loads the page and reports the outcome. Each finished navigation then triggers a height
 * measurement.
 */
#include "webview/service_web_view_state.h"

#include <algorithm>

#include "core/common/async.h"

namespace {
const QString kSource = QStringLiteral("ServiceWebView");
const QString kHeightScript = QStringLiteral("document.documentElement.scrollHeight.toString()");
}  // namespace

ServiceWebViewState::ServiceWebViewState(QObject* parent) : WebPageState(parent) {}

void ServiceWebViewState::setLoadUrl(const QString& url) {
  if (url == _loadUrl) return;
  _loadUrl = url;
  emit changed();
  if (!_started) return;
  // start came before the address, so this first address begins the work.
  if (!_initStarted) {
    _beginInit();
  } else if (ready() && !failed()) {
    startDetached(webView().loadUrl(url), QStringLiteral("loadUrl"), kSource);
  }
}

void ServiceWebViewState::start() {
  _started = true;
  // A screen may hand over the address just after it is made; the view waits for it.
  if (!_loadUrl.isEmpty()) _beginInit();
}

void ServiceWebViewState::_beginInit() {
  _initStarted = true;
  startDetached(_init(), QStringLiteral("init"), kSource);
}

QCoro::Task<void> ServiceWebViewState::_init() {
  QPointer<ServiceWebViewState> self(this);
  // Set before the view exists, so the first navigation is measured too.
  webView().onPageFinished = [self] {
    if (self) startDetached(self->_measureHeight(), QStringLiteral("measureHeight"), kSource);
  };
  std::exception_ptr failure;
  try {
    co_await webView().initialize();
    if (!self) co_return;
    attachView();
    // _loadUrl is read only now, so an address set while the view was being made is the one
    // loaded.
    co_await webView().loadUrl(_loadUrl);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  finishLoading(failure);
}

QCoro::Task<void> ServiceWebViewState::_measureHeight() {
  QPointer<ServiceWebViewState> self(this);
  QString text;
  try {
    text = co_await webView().executeScript(kHeightScript);
  } catch (...) {
    co_return;  // the height stays as it was
  }
  if (!self) co_return;
  text.remove(QLatin1Char('"'));
  bool ok = false;
  const double height = text.trimmed().toDouble(&ok);
  // Written as !(height > 0) so that NaN is refused as well as zero and negatives. Accepted
  // heights are clamped: "2600" becomes 2000 and "40" becomes 100.
  if (!ok || !(height > 0)) co_return;
  _contentHeight = std::clamp(height, kMinHeight, kMaxHeight);
  emit changed();
}

void ServiceWebViewState::retry() {
  setState(false, false);
  _beginInit();
}
