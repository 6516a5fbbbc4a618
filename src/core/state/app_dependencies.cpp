#include "core/state/app_dependencies.h"

#include "core/log/diagnostic_log.h"
#include "core/repositories/http_backend_repository.h"
#include "core/services/method_channel.h"
#include "core/services/platform_vpn_service.h"
#include "engine/in_process_transport.h"
#include "engine/local_socket_transport.h"
#include "engine/simulated_engine.h"

AppDependencies::~AppDependencies() {
  dispose();
}

QCoro::Task<std::unique_ptr<AppDependencies>> AppDependencies::build() {
  // A named local: g++ 12 destroys a temporary inside a co_await expression twice.
  Options options;
  co_return co_await build(std::move(options));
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

  std::unique_ptr<ChannelTransport> transport;
  const QString& engine = options.config.engine;
  const QLatin1String socketScheme("socket:");
  if (engine.startsWith(socketScheme) && engine.size() > socketScheme.size()) {
    transport = std::make_unique<LocalSocketTransport>(engine.mid(socketScheme.size()));
  } else {
    if (engine != QLatin1String("simulated")) {
      logDiagnostic(QStringLiteral("unknown engine \"") + engine +
                        QStringLiteral("\", using the simulated engine"),
                    QStringLiteral("AppDependencies"));
    }
    deps->engine = std::make_unique<SimulatedEngine>(options.config.engineTrace);
    transport = std::make_unique<InProcessTransport>(deps->engine.get());
  }
  auto channel =
      std::make_unique<MethodChannel>(MethodChannel::kVpnChannelName, std::move(transport));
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
