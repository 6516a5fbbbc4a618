#pragma once

#include <QCoro/QCoroTask>
#include <memory>

#include "core/api/api_client.h"
#include "core/config/app_config.h"
#include "core/repositories/backend_repository.h"
#include "core/services/engine_connection.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences_store.h"
#include "core/storage/secure_store.h"

// The long-lived service objects of one run.
class AppDependencies {
 public:
  // What build uses; tests replace the stores and the configuration.
  struct Options {
    AppConfig config = AppConfig::current();
    std::unique_ptr<PreferencesStore> preferences;  // default: QSettings in config.configDir
    std::unique_ptr<SecureStore> secureStore;       // default: the platform's protected storage
    EngineChooser chooseEngine;                     // required: the front end picks the engine
  };

  ~AppDependencies();

  // Creates the objects; waits on no network or disk (the engine choice does not look whether the
  // engine service runs). Throws ConfigError when the engine setting is unusable.
  static QCoro::Task<std::unique_ptr<AppDependencies>> build(Options options);

  // Releases the VPN service, then the HTTP client.
  void dispose();

  std::unique_ptr<PreferencesStore> preferences;
  std::unique_ptr<SecureStore> secureStore;
  std::unique_ptr<QObject> engine;  // set when the engine runs in this process
  bool simulatedEngine = false;     // the engine carries no traffic
  QString engineServiceSocket;      // set when the engine is the engine service
  std::unique_ptr<VpnService> vpnService;
  std::unique_ptr<ApiClient> apiClient;
  std::unique_ptr<BackendRepository> repository;  // holds a reference to apiClient

 private:
  AppDependencies() = default;
  bool _disposed = false;
};
