#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "admin_console.h"
#include "backend_server.h"
#include "demo_certificates.h"
#include "demo_state.h"
#include "doh_server.h"
#include "gateway_server.h"
#include "pages_server.h"

// The whole demo: its state, certificates, the four listeners and the admin console.
class DemoService : public QObject {
  Q_OBJECT
 public:
  explicit DemoService(const DemoOptions& options, QObject* parent = nullptr);

  // Makes the certificates, listens and prints one line per listener, then "ready". An error text
  // when something cannot start.
  QCoro::Task<std::optional<QString>> start();

 signals:
  void quitRequested();

 private:
  DemoState _state;
  DemoCertificates _certificates;
  BackendServer _backend;
  GatewayServer _gateway;
  DohServer _doh;
  PagesServer _pages;
  AdminConsole _console;
};
