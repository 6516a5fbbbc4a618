#pragma once

#include <QPointer>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/services/endpoint_resolver.h"
#include "core/services/gateway_sign_in.h"
#include "core/services/method_channel.h"
#include "core/services/vpn_service.h"
#include "core/storage/secure_store.h"

// The engine bridge over the "com.vpnclient/vpn" channel: turns the controller's requests into
// channel calls and follows the engine's status. A status the engine pushes is broadcast at once;
// the poll stays as the backstop for an engine that pushes nothing (or a lost event).
class PlatformVpnService : public VpnService {
  Q_OBJECT

 public:
  struct Timing {
    std::chrono::milliseconds pollInterval{500};
    std::chrono::milliseconds pollLimit{2000};
    GatewaySignInOptions gatewaySignIn;
    EndpointResolverOptions endpointResolution;
  };

  PlatformVpnService(std::unique_ptr<MethodChannel> channel, SecureStore* secureStore,
                     Timing timing, QObject* parent = nullptr);
  PlatformVpnService(std::unique_ptr<MethodChannel> channel, SecureStore* secureStore,
                     QObject* parent = nullptr)
      : PlatformVpnService(std::move(channel), secureStore, Timing{}, parent) {}
  ~PlatformVpnService() override;

  QCoro::Task<void> setLeakProtection(bool allowLan) override;
  QCoro::Task<void> connect(LiNode node, VpnConnectOptions options) override;
  QCoro::Task<void> disconnect() override;
  QCoro::Task<VpnStatus> getStatus() override;
  QCoro::Task<std::optional<QString>> getLastError() override;
  QCoro::Task<TunnelStatistics> getStatistics() override;
  QCoro::Task<bool> isElevated() override;
  QCoro::Task<void> applyNetworkConfig(NetworkConfig config) override;
  QCoro::Task<void> applyDefaultRoute() override;
  QCoro::Task<void> applyBypassRoutes(QStringList targets) override;
  QCoro::Task<void> removeDefaultRoute() override;
  void abandonConnect() override;
  void dispose() override;

  // Splits a node address into server host and port.
  static std::pair<QString, int> _normalizeEndpoint(const QString& url, int nodePort);
  // The "connect params: …" log line.
  static QString connectParamsLine(const ChannelMap& map, const LiNode& node);

  std::optional<VpnStatus> lastStatus() const { return _lastStatus; }
  bool isPolling() const { return _isPolling; }
  std::optional<QString> restoredPrivateKey() const { return _restoredPrivateKey; }

 private:
  QCoro::Task<void> _restorePrivateKey();
  void _startStatusPolling();
  void _onPollTick();
  void _onPollAnswer(quint64 poll, const QVariant& answer, const std::exception_ptr& error);
  void _onPollLimit();
  void _onEngineEvent(const QString& event, const QVariantMap& data);
  void _broadcast(VpnStatus status);
  // Raises when the connect numbered `attempt` is no longer the current one.
  void _ensureCurrent(quint64 attempt) const;
  QCoro::Task<QString> _resolveWireGuardServer(QString host, LiNode node);
  QCoro::Task<std::optional<QString>> _cstpAuthenticate(QString host, QString password, int port,
                                                        QString username);

  std::unique_ptr<MethodChannel> _channel;
  SecureStore* _secureStore;
  Timing _timing;
  std::unique_ptr<QTimer> _pollTimer;
  // Gives up on a poll the engine has not answered within the limit.
  std::unique_ptr<QTimer> _pollLimitTimer;
  // Numbers the polls, so that the answer of one given up on is told from the current one's.
  quint64 _polls = 0;
  quint64 _pushedBeforePoll = 0;
  std::optional<VpnStatus> _lastStatus;
  bool _isPolling = false;
  // Counts the pushed statuses: a poll answered while one came may tell of the time before it.
  quint64 _pushedStatuses = 0;
  bool _disposed = false;
  std::optional<QString> _restoredPrivateKey;
  // Numbers connect attempts; a disconnect or an abandon moves it on, so older ones stop.
  quint64 _connectAttempt = 0;
};

// The engine's status answer as text: no value is "disconnected"; a value that is not a text
// fails with FormatError.
QString statusTextFromAnswer(const QVariant& answer);
