// Keeps the type registration of module Varrowmede in every program that links the application
// library. The registration is compiled into that static library, where nothing names it; this
// file is linked as an object file of its own, and names it.
#include <QCoreApplication>

void qml_register_types_Varrowmede();

namespace {

void keepAppTypes() {
  volatile auto registration = &qml_register_types_Varrowmede;
  Q_UNUSED(registration);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(keepAppTypes)
