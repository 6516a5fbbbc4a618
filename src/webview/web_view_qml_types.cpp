// Keeps the type registration of module Varrowmede.WebView in every program that links the web
// view library. The registration is compiled into that static library, where nothing names it;
// this file is linked as an object file of its own, and names it.
#include <QCoreApplication>

void qml_register_types_Varrowmede_WebView();

namespace {

void keepWebViewTypes() {
  volatile auto registration = &qml_register_types_Varrowmede_WebView;
  Q_UNUSED(registration);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(keepWebViewTypes)
