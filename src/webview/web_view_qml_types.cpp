// Makes the web screens' states known to QML as "Varrowmede.WebView" when the application object
// is created. Built as an object file of its own so that every program that links the web view
// library registers them, even when nothing names a symbol of this file.
#include <QCoreApplication>
#include <QQmlEngine>

#include "webview/internal_browser_page_state.h"
#include "webview/orvel_page_state.h"
#include "webview/service_web_view_state.h"

namespace {

void registerWebViewTypes() {
  constexpr const char* kUri = "Varrowmede.WebView";
  qmlRegisterAnonymousType<WebPageState>(kUri, 1);
  qmlRegisterType<OrvelPageState>(kUri, 1, 0, "OrvelPageState");
  qmlRegisterType<InternalBrowserPageState>(kUri, 1, 0, "InternalBrowserPageState");
  qmlRegisterType<ServiceWebViewState>(kUri, 1, 0, "ServiceWebViewState");
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(registerWebViewTypes)
