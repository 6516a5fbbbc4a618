#pragma once

#include <QtQml/qqml.h>

#include "webview/extra_root_trust.h"
#include "webview/internal_browser_page_state.h"
#include "webview/orvel_page_state.h"
#include "webview/service_web_view_state.h"
#include "webview/web_page_state.h"

// The web screens' states as QML module Varrowmede.WebView. The states themselves stay plain
// QObjects (their tests make them in C++); these declarations only name them for QML.

// The controller, as the Orvel page's state takes it. Its QML name comes from module Varrowmede;
// this only lets the type tools of this module know the type.
struct WebAppControllerForeign {
  Q_GADGET
  QML_FOREIGN(AppController)
  QML_ANONYMOUS
};

// The base the three share: ready, failed, host, back, forward, reload, retry.
struct WebPageStateForeign {
  Q_GADGET
  QML_FOREIGN(WebPageState)
  QML_ANONYMOUS
};

// The Orvel tab's page: follows the controller's session.
struct OrvelPageStateForeign {
  Q_GADGET
  QML_FOREIGN(OrvelPageState)
  QML_NAMED_ELEMENT(OrvelPageState)
};

// The in-app browser's page.
struct InternalBrowserPageStateForeign {
  Q_GADGET
  QML_FOREIGN(InternalBrowserPageState)
  QML_NAMED_ELEMENT(InternalBrowserPageState)
};

// The service's page inside the Connect tab.
struct ServiceWebViewStateForeign {
  Q_GADGET
  QML_FOREIGN(ServiceWebViewState)
  QML_NAMED_ELEMENT(ServiceWebViewState)
};
