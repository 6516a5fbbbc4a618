/*
 * Holds the loading, ready and failed states of a web page and joins its view to the screen's host
 * item. Subclasses do the loading and hand the outcome to finishLoading.
 */
#include "webview/web_page_state.h"

#include <QQmlEngine>

WebPageState::WebPageState(QObject* parent) : QObject(parent) {}

WebPageState::~WebPageState() {
  _webView.dispose();
}

void WebPageState::componentComplete() {
  // The engine must be set before start, since making the view hands it to the factory.
  _webView.setEngine(qmlEngine(this));
  start();
}

void WebPageState::setHost(QQuickItem* host) {
  if (_host == host) return;
  _host = host;
  attachView();
  emit hostChanged();
}

void WebPageState::setState(bool ready, bool failed) {
  _ready = ready;
  _failed = failed;
  if (!failed) {
    _failureKind.clear();
    _failureStatus = 0;
  }
  emit changed();
}

void WebPageState::finishLoading(const std::exception_ptr& failure) {
  _failureKind.clear();
  _failureStatus = 0;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const PageLoadError& error) {
      _failureKind = error.kind();
      _failureStatus = error.httpStatus();
    } catch (...) {
    }
  }
  // The failure details are filled in first, so the one changed signal announces them together
  // with the flags.
  setState(!failure, static_cast<bool>(failure));
}

void WebPageState::attachView() {
  QQuickItem* surface = _webView.buildView();
  // View and host may come in either order; the call that finds both joins them.
  if (surface && _host) surface->setParentItem(_host);
}
