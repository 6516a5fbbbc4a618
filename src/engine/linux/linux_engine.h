#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "engine/engine.h"
#include "engine/linux/dns_config.h"
#include "engine/linux/netlink.h"
#include "engine/linux/ssl_tunnel.h"
#include "engine/linux/wireguard_device.h"

// The real engine on Linux: a WireGuard tunnel (the kernel's, else wireguard-go) or an SSL-VPN
// tunnel (libopenconnect, with the gateway sign-in's cookie), its routes,
// the default route and bypass routes, DNS and MTU. Everything it adds carries a mark of its own
// (the interface name, route protocol kEngineRouteProtocol, the resolver backup in the state
// folder), so that a later run removes what a killed one left behind.
class LinuxEngine : public Engine {
  Q_OBJECT

 public:
  struct Options {
    QString stateDir = QStringLiteral("/run/varrowmede");
    QString interfaceName = QStringLiteral("vwm0");
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    bool allowResolved = true;  // systemd-resolved over D-Bus when it runs
    int handshakeTimeoutMs = 10000;
    bool kernelWireGuard = true;  // try the kernel's WireGuard before wireguard-go
    QString wireGuardGo = QStringLiteral("wireguard-go");
    QList<QSslCertificate> extraRoots;  // SSL-VPN servers: trusted besides the system's roots
  };

  // The MTU a tunnel gets until the client sends its own.
  static constexpr int kDefaultMtu = 1380;
  static constexpr int kPersistentKeepalive = 25;

  explicit LinuxEngine(Options options, QObject* parent = nullptr);
  ~LinuxEngine() override;

  QCoro::Task<QVariant> handle(QString method, std::optional<ChannelMap> args) override;
  QString state() const override { return _state; }
  QString lastError() const override { return _lastError; }

  // Removes what an earlier run left: its interface, its routes, the resolver backup. Called once
  // at start, before any client is served.
  void cleanupLeftovers();
  // Takes the tunnel down at once (the service is stopping).
  void shutdown();

 private:
  struct Tunnel;
  struct ConnectRequest;

  QVariant _connect(const std::optional<ChannelMap>& args);
  QVariant _disconnect();
  QVariant _applyNetworkConfig(const std::optional<ChannelMap>& args);
  QVariant _applyDefaultRoute();
  QVariant _removeDefaultRoute();
  QCoro::Task<QVariant> _applyBypassRoutes(std::optional<ChannelMap> args);

  QCoro::Task<void> _bringUp(ConnectRequest request, quint64 generation);
  void _startSsl(const ConnectRequest& request, quint64 generation);
  void _onSslEstablished(const ConnectRequest& request, const SslTunnel::IpInfo& info);
  void _configureTunnel(const ConnectRequest& request, const Ipv4Prefix& address, int mtu,
                        const QList<Ipv4Prefix>& pushedRoutes, const QStringList& pushedDns,
                        const QString& setupCode);
  void _fail(const QString& code, const QString& message);
  void _teardown();
  void _setState(const QString& state);
  Tunnel& _requireTunnel();

  void _addRoute(const RtNetlink::Route& route, QList<RtNetlink::Route>& into);
  void _removeRoutes(QList<RtNetlink::Route>& routes);
  void _installDefaultRoute();
  void _installBypassRoutes();
  void _applyDns();

  Options _options;
  QString _state = QStringLiteral("disconnected");
  QString _lastError;
  quint64 _generation = 0;       // a later connect or disconnect makes an earlier bring-up stale
  bool _deviceStarting = false;  // a bring-up awaits its WireGuard device
  std::unique_ptr<Tunnel> _tunnel;
  DnsConfigurator _dns;
  QList<Ipv4Prefix> _bypassTargets;  // what the client asked for; applied whenever a tunnel is up
};
