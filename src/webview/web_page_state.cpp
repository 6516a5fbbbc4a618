#include "webview/web_page_state.h"

#include <QQmlEngine>

WebPageState::WebPageState(QObject* parent) : QObject(parent) {}

WebPageState::~WebPageState() {
  _webView.dispose();
}

void WebPageState::componentComplete() {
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
  emit changed();
}

void WebPageState::attachView() {
  QQuickItem* surface = _webView.buildView();
  if (surface && _host) surface->setParentItem(_host);
}
