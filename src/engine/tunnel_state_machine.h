#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include "engine/engine.h"
#include "engine/engine_requests.h"
#include "engine/tunnel_platform.h"

enum class TunnelState { disconnected, connecting, connected, reconnecting, disconnecting, error };

// What reaches the state machine: the clients' requests, and the events of the backend and of
// the network.
enum class TunnelCommand {
  connect,
  disconnect,
  applyNetworkConfig,
  applyDefaultRoute,
  removeDefaultRoute,
  applyBypassRoutes,
  interfaceReady,
  established,
  stalled,
  recovered,
  networkChanged,
  lost,
  failed,
};

// The engine: one tunnel's states over a backend per protocol and a network manager, whatever
// the platform. Every change of state goes through one transition, which is logged once and
// pushed to the clients (stateChanged). Which command each state takes is one table (verdict());
// a request a state does not take is refused with NOT_CONNECTED, an event it does not take
// (a stale one) is dropped.
class TunnelStateMachine : public Engine {
  Q_OBJECT

 public:
  enum class Verdict { run, refuse, ignore };
  static Verdict verdict(TunnelState state, TunnelCommand command);
  // The state's name in log lines, and as "getStatus" answers it: reconnecting is "connecting"
  // there, so the channel's texts stay the contract's.
  static QString name(TunnelState state);
  static QString channelText(TunnelState state);

  explicit TunnelStateMachine(TunnelPlatform& platform, QObject* parent = nullptr);
  ~TunnelStateMachine() override;

  QCoro::Task<QVariant> handle(QString method, std::optional<ChannelMap> args) override;
  QString state() const override { return channelText(_state); }
  QString lastError() const override { return _lastError; }
  bool blocksTraffic() const override;
  TunnelState tunnelState() const { return _state; }

  // The service is stopping: takes the tunnel down (at once, no "disconnecting" first) and ends
  // the block.
  QCoro::Task<void> shutdown();
  // After a start: a block an earlier run left (the platform's firewall blocks already) shows as
  // an error that says so, until a client connects or disconnects.
  void resume();

 signals:
  // Internal: a tear-down ended; a tunnel has no network change in flight any more.
  void teardownFinished();
  void tunnelIdle();

 private:
  struct Tunnel;
  class Busy;

  QVariant _connect(ConnectRequest request);
  QVariant _disconnect();
  QCoro::Task<QVariant> _applyNetworkConfig(NetworkConfigRequest request);
  QCoro::Task<QVariant> _setFullTunnel(bool on);
  QCoro::Task<QVariant> _applyBypass(BypassRequest request);
  QVariant _setLeakProtection(LeakProtectionRequest request);
  QVariant _statistics() const;
  // The firewall as the tunnel wants it: blocking for a full tunnel, else none. Throws
  // ChannelError (FIREWALL_FAILED).
  void _guard(const Tunnel& tunnel);
  void _lift();
  static QList<IpAddress> _dnsServers(const Tunnel& tunnel);

  QCoro::Task<void> _bringUp(quint64 id);
  QCoro::Task<void> _configure(quint64 id, TunnelInterface interface);
  QCoro::Task<void> _finishDisconnect(quint64 epoch, std::unique_ptr<Tunnel> tunnel);
  QCoro::Task<void> _tearDown(std::unique_ptr<Tunnel> tunnel);
  void _onEvent(quint64 id, TunnelCommand command, const QString& code = {},
                const QString& message = {});
  void _fail(const QString& code, const QString& message);
  void _transition(TunnelState to, const QString& why);
  // The tunnel of this attempt, when it is still the current one.
  Tunnel* _current(quint64 id) const;
  // Refuses (throws) a request the state does not take.
  void _require(TunnelCommand command) const;

  TunnelPlatform& _platform;
  TunnelState _state = TunnelState::disconnected;
  QString _lastError;
  std::unique_ptr<Tunnel> _tunnel;
  quint64 _nextId = 0;
  quint64 _epoch = 0;  // every connect and disconnect makes what an earlier one started stale
  int _teardowns = 0;  // in flight; a new tunnel starts once they are done
  bool _allowLocalNetworks = true;
};
