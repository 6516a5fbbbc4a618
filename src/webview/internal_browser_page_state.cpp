/*
 * Loads the opener's address in the web view and replaces the opener's title with the document's
 * own after each finished page. start and retry both run _init, which sets the page handler,
 * prepares the view and then loads.
 */
#include "webview/internal_browser_page_state.h"

#include "core/common/async.h"

namespace {
const QString kSource = QStringLiteral("InternalBrowserPage");
const QString kTitleScript = QStringLiteral("document.title");
}  // namespace

InternalBrowserPageState::InternalBrowserPageState(QObject* parent) : WebPageState(parent) {}

void InternalBrowserPageState::setInitialTitle(const QString& title) {
  _initialTitle = title;
  _pageTitle = title;
}

void InternalBrowserPageState::start() {
  startDetached(_init(), QStringLiteral("init"), kSource);
}

QCoro::Task<void> InternalBrowserPageState::_init() {
  QPointer<InternalBrowserPageState> self(this);
  // Set before the load so the first page is not missed; the weak pointer covers a page that
  // finishes after this object is gone.
  webView().onPageFinished = [self] {
    if (self) startDetached(self->_onPageFinished(), QStringLiteral("pageFinished"), kSource);
  };
  std::exception_ptr failure;
  try {
    co_await webView().initialize();
    if (!self) co_return;
    attachView();
    co_await webView().loadUrl(_url);
  } catch (...) {
    // Kept so that success and failure share the lifetime check below.
    failure = std::current_exception();
  }
  if (!self) co_return;
  finishLoading(failure);
}

QCoro::Task<void> InternalBrowserPageState::_onPageFinished() {
  QPointer<InternalBrowserPageState> self(this);
  QString title;
  try {
    title = co_await webView().executeScript(kTitleScript);
  } catch (...) {
    co_return;  // a page without a readable title keeps the one shown
  }
  if (!self) co_return;
  // Removes every quote, inner ones too: "News" in quotes becomes News.
  title.remove(QLatin1Char('"'));
  if (title.isEmpty()) co_return;
  _pageTitle = title;
  emit changed();
}

void InternalBrowserPageState::retry() {
  setState(false, false);
  startDetached(_init(), QStringLiteral("init"), kSource);
}

// Returns to the opener's address without preparing the view again.
void InternalBrowserPageState::goHome() {
  startDetached(webView().loadUrl(_url), QStringLiteral("loadUrl"), kSource);
}
