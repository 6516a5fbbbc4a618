/*
 * Builds the service objects of one run in the order they depend on each other, and shuts them
 * down. The HTTP client and the stores come first, then the chosen engine, whose transport feeds
 * the channel of the VPN service. The repository is built on the HTTP client. A single flag lets
 * dispose be called early and again by the destructor.
 */
#include "core/state/app_dependencies.h"

#include "core/common/errors.h"
#include "core/log/diagnostic_log.h"
#include "core/repositories/http_backend_repository.h"
#include "core/services/method_channel.h"
#include "core/services/platform_vpn_service.h"

AppDependencies::~AppDependencies() {
  dispose();
}

QCoro::Task<std::unique_ptr<AppDependencies>> AppDependencies::build(Options options) {
  std::unique_ptr<AppDependencies> deps(new AppDependencies());
  deps->apiClient = std::make_unique<ApiClient>(
      ApiClient::_normalizeBaseUrl(options.config.backendUrl), ApiClient::_createDefaultClient());
  deps->preferences = options.preferences
                          ? std::move(options.preferences)
                          : std::make_unique<SettingsPreferencesStore>(options.config.configDir);
  deps->secureStore = options.secureStore ? std::move(options.secureStore)
                                          : std::make_unique<KeychainSecureStore>();

  // A throw here or in the chooser destroys the half-built object, so dispose has to cope with a
  // missing vpnService.
  if (!options.chooseEngine) throw ConfigError(QStringLiteral("no VPN engine was chosen"));
  EngineConnection engine = co_await options.chooseEngine(options.config);
  deps->engine = std::move(engine.inProcessEngine);
  deps->simulatedEngine = engine.simulated;
  deps->engineServiceSocket = engine.serviceSocket;
  if (engine.simulated) {
    logDiagnostic(QStringLiteral("using the simulated engine: no traffic goes through a tunnel"),
                  QStringLiteral("AppDependencies"));
  }
  auto channel =
      std::make_unique<MethodChannel>(MethodChannel::kVpnChannelName, std::move(engine.transport));
  // The service gets a plain pointer to the store. Members are destroyed in reverse order of
  // declaration, so secureStore, declared earlier, outlives it.
  deps->vpnService =
      std::make_unique<PlatformVpnService>(std::move(channel), deps->secureStore.get());
  deps->repository = std::make_unique<HttpBackendRepository>(deps->apiClient.get());
  co_return deps;
}

void AppDependencies::dispose() {
  if (_disposed) return;
  _disposed = true;
  if (vpnService) vpnService->dispose();
  if (apiClient) apiClient->dispose();
}
