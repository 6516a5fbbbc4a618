#include "engine/linux/linux_engine.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <chrono>

#include <linux/capability.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/common/async.h"
#include "core/log/diagnostic_log.h"

using namespace std::chrono_literals;

namespace {

const QString kSource = QStringLiteral("LinuxEngine");
constexpr auto kHandshakePoll = 100ms;

void log(const QString& message) {
  logDiagnostic(message, kSource);
}

ChannelError invalid(const QString& code, const QString& message) {
  return ChannelError(code, message);
}

// Reads one member of a call's map with the type the contract gives it.
class MapReader {
 public:
  MapReader(const std::optional<ChannelMap>& map, const QString& method)
      : _map(map), _method(method) {
    if (!map)
      throw invalid(QStringLiteral("INVALID_ARGUMENT"), method + QStringLiteral(" needs its map"));
  }
  QString text(const QString& key) const { return typed(key, QMetaType::QString).toString(); }
  QStringList list(const QString& key) const {
    return typed(key, QMetaType::QStringList).toStringList();
  }
  bool boolean(const QString& key) const { return typed(key, QMetaType::Bool).toBool(); }
  qint64 integer(const QString& key) const {
    const QVariant value = _map->value(key);
    const int type = value.typeId();
    if (type != QMetaType::Int && type != QMetaType::LongLong && type != QMetaType::UInt &&
        type != QMetaType::ULongLong)
      throw wrongType(key);
    return value.toLongLong();
  }

 private:
  QVariant typed(const QString& key, QMetaType::Type type) const {
    const QVariant value = _map->value(key);
    if (value.typeId() != type) throw wrongType(key);
    return value;
  }
  ChannelError wrongType(const QString& key) const {
    return invalid(QStringLiteral("INVALID_ARGUMENT"),
                   _method + QStringLiteral(": \"") + key +
                       QStringLiteral("\" is missing or of the wrong type"));
  }
  const std::optional<ChannelMap>& _map;
  QString _method;
};

// A WireGuard key in its base64 text form; the key itself never appears in an error.
QByteArray wireGuardKey(const QString& text, const QString& what) {
  const auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok ||
      decoded.decoded.size() != 32)
    throw invalid(QStringLiteral("WG_INVALID_KEY"),
                  what + QStringLiteral(" is not a WireGuard key (32 bytes in base64)"));
  return decoded.decoded;
}

QList<Ipv4Prefix> routeBlocks(const QStringList& routes) {
  QList<Ipv4Prefix> blocks;
  for (const QString& route : routes) {
    const auto block = Ipv4Prefix::parse(route.trimmed());
    if (!block)
      throw invalid(QStringLiteral("INVALID_ROUTE"),
                    QStringLiteral("\"%1\" is not an address block such as 10.0.0.0/8").arg(route));
    blocks.append(block->network());
  }
  return blocks;
}

QStringList dnsAddresses(const QStringList& servers) {
  QStringList addresses;
  for (const QString& server : servers) {
    const auto address = parseIpv4(server.trimmed());
    if (!address)
      throw invalid(QStringLiteral("INVALID_DNS"),
                    QStringLiteral("DNS server \"%1\" is not an IPv4 address").arg(server));
    addresses.append(ipv4Text(*address));
  }
  return addresses;
}

bool looksLikeHostName(const QString& text) {
  if (text.isEmpty() || text.size() > 253) return false;
  for (const QChar c : text) {
    if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('-') &&
        c != QLatin1Char('.'))
      return false;
  }
  return true;
}

// Every IPv4 address of a host name, looked up once (off the event loop's thread).
QList<quint32> lookUp(const QString& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  QList<quint32> addresses;
  if (getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    const quint32 value = ntohl(address->sin_addr.s_addr);
    if (!addresses.contains(value)) addresses.append(value);
  }
  freeaddrinfo(found);
  return addresses;
}

bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

QString routeText(const RtNetlink::Route& route) {
  return route.destination.toString() +
         (route.gateway ? QStringLiteral(" via ") + ipv4Text(route.gateway) : QString());
}

}  // namespace

struct LinuxEngine::ConnectRequest {
  WireGuardSettings settings;
  QString serverHost;  // resolved into settings.endpointAddress when it is a name
  Ipv4Prefix address;
  QList<Ipv4Prefix> routes;
  QStringList dnsServers;
  bool splitRouting = true;
};

struct LinuxEngine::Tunnel {
  std::unique_ptr<WireGuardDevice> device;
  int index = 0;
  quint32 endpoint = 0;
  std::optional<RtNetlink::Route> previousDefault;  // the way out before the tunnel
  QList<RtNetlink::Route> routes;                   // through the tunnel
  QList<RtNetlink::Route> defaultRoutes;            // 0/1, 128/1 and the endpoint's way out
  QList<RtNetlink::Route> bypassRoutes;             // around the tunnel
  QStringList dnsServers;
  bool defaultRouteOn = false;
};

LinuxEngine::LinuxEngine(Options options, QObject* parent)
    : Engine(parent),
      _options(std::move(options)),
      _dns(DnsConfigurator::Paths{_options.stateDir, _options.resolvConf, _options.allowResolved}) {
}

LinuxEngine::~LinuxEngine() {
  shutdown();
}

void LinuxEngine::cleanupLeftovers() {
  try {
    RtNetlink netlink;
    if (netlink.deleteLink(_options.interfaceName))
      log(QStringLiteral("removed interface %1 left by an earlier run")
              .arg(_options.interfaceName));
    for (const RtNetlink::Route& route : netlink.routes()) {
      if (route.protocol != kEngineRouteProtocol) continue;
      netlink.deleteRoute(route);
      log(QStringLiteral("removed route %1 left by an earlier run").arg(routeText(route)));
    }
  } catch (const NetlinkError& error) {
    log(QStringLiteral("cleanup failed: ") + QString::fromUtf8(error.what()));
  }
  DnsConfigurator::cleanupLeftovers(
      DnsConfigurator::Paths{_options.stateDir, _options.resolvConf, _options.allowResolved});
}

void LinuxEngine::shutdown() {
  ++_generation;
  if (!_tunnel) return;
  _teardown();
  _setState(QStringLiteral("disconnected"));
}

QCoro::Task<QVariant> LinuxEngine::handle(QString method, std::optional<ChannelMap> args) {
  if (method == QLatin1String("getStatus")) co_return _state;
  if (method == QLatin1String("getLastError"))
    co_return _lastError.isEmpty() ? QVariant() : QVariant(_lastError);
  if (method == QLatin1String("isElevated")) co_return hasNetAdmin();
  if (method == QLatin1String("connect")) co_return _connect(args);
  if (method == QLatin1String("disconnect")) co_return _disconnect();
  if (method == QLatin1String("applyNetworkConfig")) co_return _applyNetworkConfig(args);
  if (method == QLatin1String("applyDefaultRoute")) co_return _applyDefaultRoute();
  if (method == QLatin1String("removeDefaultRoute")) co_return _removeDefaultRoute();
  if (method == QLatin1String("applyBypassRoutes")) co_return co_await _applyBypassRoutes(args);
  throw ChannelError(QStringLiteral("NOT_IMPLEMENTED"),
                     QStringLiteral("method not implemented: ") + method);
}

QVariant LinuxEngine::_connect(const std::optional<ChannelMap>& args) {
  // Everything is checked before anything changes.
  const MapReader map(args, QStringLiteral("connect"));
  const QString protocol = map.text(QStringLiteral("protocol"));
  if (protocol == QLatin1String("ssl")) {
    throw ChannelError(QStringLiteral("SSL_NOT_SUPPORTED"),
                       QStringLiteral("this engine cannot carry SSL VPN tunnels yet; choose "
                                      "WireGuard"));
  }
  if (protocol != QLatin1String("wireguard"))
    throw invalid(QStringLiteral("INVALID_ARGUMENT"),
                  QStringLiteral("unknown protocol: ") + protocol);

  ConnectRequest request;
  request.settings.privateKey =
      wireGuardKey(map.text(QStringLiteral("clientPrivateKey")), QStringLiteral("the client key"));
  request.settings.peerPublicKey = wireGuardKey(map.text(QStringLiteral("serverPublicKey")),
                                                QStringLiteral("the server's public key"));
  const qint64 port = map.integer(QStringLiteral("port"));
  if (port < 1 || port > 65535)
    throw invalid(QStringLiteral("INVALID_PORT"),
                  QStringLiteral("port %1 is not between 1 and 65535").arg(port));
  request.settings.endpointPort = quint16(port);
  request.settings.persistentKeepalive = kPersistentKeepalive;
  // All traffic the routing table sends into the tunnel is the peer's.
  request.settings.allowedIps = {Ipv4Prefix{0, 0}};
  request.serverHost = map.text(QStringLiteral("server")).trimmed();
  if (const auto address = parseIpv4(request.serverHost)) {
    request.settings.endpointAddress = *address;
  } else if (!looksLikeHostName(request.serverHost)) {
    throw invalid(QStringLiteral("INVALID_ADDRESS"),
                  QStringLiteral("server \"%1\" is neither an IPv4 address nor a host name")
                      .arg(request.serverHost));
  }
  const QString clientAddress = map.text(QStringLiteral("clientIpAddress")).trimmed();
  const auto address = Ipv4Prefix::parse(clientAddress);
  if (!address)
    throw invalid(QStringLiteral("INVALID_ADDRESS"),
                  QStringLiteral("client address \"%1\" is not an address with a prefix such as "
                                 "10.0.0.2/32")
                      .arg(clientAddress));
  request.address = *address;
  request.routes = routeBlocks(map.list(QStringLiteral("routes")));
  request.dnsServers = dnsAddresses(map.list(QStringLiteral("dnsServers")));
  request.splitRouting = map.boolean(QStringLiteral("splitRouting"));

  // A new attempt replaces whatever tunnel there was.
  const quint64 generation = ++_generation;
  if (_tunnel) _teardown();
  _lastError.clear();
  _setState(QStringLiteral("connecting"));
  startDetached(_bringUp(std::move(request), generation), QStringLiteral("bringUp"), kSource);
  return QVariant();
}

QCoro::Task<void> LinuxEngine::_bringUp(ConnectRequest request, quint64 generation) {
  QPointer<LinuxEngine> self(this);
  if (!request.settings.endpointAddress) {
    const QString host = request.serverHost;
    // A named future: g++ 12 destroys a temporary inside a co_await expression twice.
    QFuture<QList<quint32>> lookup = QtConcurrent::run(lookUp, host);
    const QList<quint32> found = co_await lookup;
    if (!self || generation != _generation) co_return;
    if (found.isEmpty()) {
      _fail(QStringLiteral("WG_ENDPOINT_UNRESOLVED"),
            QStringLiteral("the server name %1 has no IPv4 address").arg(host));
      co_return;
    }
    request.settings.endpointAddress = found.first();
  }
  const QString endpointText = ipv4Text(request.settings.endpointAddress) + QLatin1Char(':') +
                               QString::number(request.settings.endpointPort);

  QString code = QStringLiteral("WG_SETUP_FAILED");
  try {
    auto tunnel = std::make_unique<Tunnel>();
    tunnel->endpoint = request.settings.endpointAddress;
    RtNetlink netlink;
    tunnel->previousDefault = netlink.defaultRoute();
    tunnel->device = createWireGuardDevice(_options.interfaceName, _options.kernelWireGuard,
                                           _options.wireGuardGo);
    _tunnel = std::move(tunnel);
    _tunnel->device->configure(request.settings);
    _tunnel->index = netlink.linkIndex(_options.interfaceName);
    if (_tunnel->index == 0)
      throw NetlinkError(ENODEV, QStringLiteral("the tunnel interface vanished"));
    netlink.addAddress(_tunnel->index, request.address);
    netlink.setMtu(_tunnel->index, kDefaultMtu);
    netlink.setLinkUp(_tunnel->index, true);
    log(QStringLiteral("tunnel %1 (%2) up: endpoint %3, address %4, %5 routes, split routing %6")
            .arg(_options.interfaceName, _tunnel->device->kind(), endpointText,
                 request.address.toString())
            .arg(request.routes.size())
            .arg(request.splitRouting ? QStringLiteral("on") : QStringLiteral("off")));

    code = QStringLiteral("ROUTE_FAILED");
    for (const Ipv4Prefix& block : request.routes) {
      RtNetlink::Route route;
      route.destination = block;
      route.interfaceIndex = _tunnel->index;
      _addRoute(route, _tunnel->routes);
    }
    if (!request.splitRouting) _installDefaultRoute();
    _installBypassRoutes();

    code = QStringLiteral("DNS_FAILED");
    _tunnel->dnsServers = request.dnsServers;
    _applyDns();
  } catch (const std::exception& error) {
    if (self && generation == _generation) _fail(code, QString::fromUtf8(error.what()));
    co_return;
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(_options.handshakeTimeoutMs);
  while (true) {
    qint64 handshake = 0;
    try {
      handshake = _tunnel->device->lastHandshake();
    } catch (const std::exception& error) {
      _fail(QStringLiteral("WG_SETUP_FAILED"), QString::fromUtf8(error.what()));
      co_return;
    }
    if (handshake > 0) {
      log(QStringLiteral("handshake with %1 completed").arg(endpointText));
      _setState(QStringLiteral("connected"));
      co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      _fail(QStringLiteral("WG_HANDSHAKE_TIMEOUT"),
            QStringLiteral("no handshake with the WireGuard server %1 within %2 s; check that the "
                           "server is reachable and that its public key is right")
                .arg(endpointText)
                .arg(_options.handshakeTimeoutMs / 1000.0));
      co_return;
    }
    co_await QCoro::sleepFor(kHandshakePoll);
    if (!self || generation != _generation || !_tunnel) co_return;
  }
}

void LinuxEngine::_fail(const QString& code, const QString& message) {
  ++_generation;
  _teardown();
  _lastError = code + QStringLiteral(": ") + message;
  log(QStringLiteral("tunnel failed: ") + _lastError);
  _setState(QStringLiteral("error"));
}

QVariant LinuxEngine::_disconnect() {
  const quint64 generation = ++_generation;
  if (!_tunnel && _state == QLatin1String("disconnected")) return QVariant();
  _setState(QStringLiteral("disconnecting"));
  // Taken down on the next turn of the loop, so that a status query can see "disconnecting".
  QTimer::singleShot(0, this, [this, generation] {
    if (generation != _generation) return;
    _teardown();
    _setState(QStringLiteral("disconnected"));
  });
  return QVariant();
}

void LinuxEngine::_teardown() {
  if (!_tunnel) return;
  _dns.revert();
  _removeRoutes(_tunnel->bypassRoutes);
  _removeRoutes(_tunnel->defaultRoutes);
  _removeRoutes(_tunnel->routes);
  _tunnel->device.reset();  // the interface, and every route through it, goes
  _tunnel.reset();
  log(QStringLiteral("tunnel %1 removed").arg(_options.interfaceName));
}

void LinuxEngine::_setState(const QString& state) {
  if (_state == state) return;
  _state = state;
  emit stateChanged(state);
}

LinuxEngine::Tunnel& LinuxEngine::_requireTunnel() {
  if (!_tunnel)
    throw ChannelError(QStringLiteral("NOT_CONNECTED"), QStringLiteral("no tunnel is up"));
  return *_tunnel;
}

void LinuxEngine::_addRoute(const RtNetlink::Route& route, QList<RtNetlink::Route>& into) {
  try {
    RtNetlink().addRoute(route);
  } catch (const NetlinkError& error) {
    // The same route already there (e.g. given twice) serves as well.
    if (error.error() != EEXIST) throw;
    return;
  }
  into.append(route);
}

void LinuxEngine::_removeRoutes(QList<RtNetlink::Route>& routes) {
  try {
    RtNetlink netlink;
    for (const RtNetlink::Route& route : std::as_const(routes)) netlink.deleteRoute(route);
  } catch (const NetlinkError& error) {
    log(QStringLiteral("removing routes failed: ") + QString::fromUtf8(error.what()));
  }
  routes.clear();
}

// All traffic through the tunnel: two halves of the address space, more specific than any default
// route, so the previous default route stays in place for the endpoint's own packets (and for
// bypass routes), which a host route keeps on the old way. Works the same whatever carries the
// tunnel, and needs no policy rules.
void LinuxEngine::_installDefaultRoute() {
  Tunnel& tunnel = _requireTunnel();
  if (tunnel.defaultRouteOn) return;
  if (tunnel.previousDefault) {
    RtNetlink::Route endpoint;
    endpoint.destination = Ipv4Prefix{tunnel.endpoint, 32};
    endpoint.gateway = tunnel.previousDefault->gateway;
    endpoint.interfaceIndex = tunnel.previousDefault->interfaceIndex;
    _addRoute(endpoint, tunnel.defaultRoutes);
  }
  for (const Ipv4Prefix& half : {Ipv4Prefix{0, 1}, Ipv4Prefix{0x80000000u, 1}}) {
    RtNetlink::Route route;
    route.destination = half;
    route.interfaceIndex = tunnel.index;
    _addRoute(route, tunnel.defaultRoutes);
  }
  tunnel.defaultRouteOn = true;
}

void LinuxEngine::_installBypassRoutes() {
  Tunnel& tunnel = _requireTunnel();
  _removeRoutes(tunnel.bypassRoutes);
  if (_bypassTargets.isEmpty()) return;
  if (!tunnel.previousDefault)
    throw NetlinkError(ENETUNREACH,
                       QStringLiteral("no default gateway outside the tunnel for bypass routes"));
  for (const Ipv4Prefix& target : std::as_const(_bypassTargets)) {
    RtNetlink::Route route;
    route.destination = target;
    route.gateway = tunnel.previousDefault->gateway;
    route.interfaceIndex = tunnel.previousDefault->interfaceIndex;
    _addRoute(route, tunnel.bypassRoutes);
  }
}

void LinuxEngine::_applyDns() {
  Tunnel& tunnel = _requireTunnel();
  if (tunnel.dnsServers.isEmpty()) {
    _dns.revert();
    return;
  }
  _dns.apply(tunnel.index, tunnel.dnsServers, tunnel.defaultRouteOn);
}

QVariant LinuxEngine::_applyNetworkConfig(const std::optional<ChannelMap>& args) {
  const MapReader map(args, QStringLiteral("applyNetworkConfig"));
  const QStringList servers = dnsAddresses(map.list(QStringLiteral("dnsServers")));
  const QList<Ipv4Prefix> blocks = routeBlocks(map.list(QStringLiteral("routes")));
  const qint64 mtu = map.integer(QStringLiteral("mtu"));
  if (mtu < 576 || mtu > 9000)
    throw invalid(QStringLiteral("INVALID_ARGUMENT"),
                  QStringLiteral("MTU %1 is not between 576 and 9000").arg(mtu));
  Tunnel& tunnel = _requireTunnel();
  try {
    RtNetlink().setMtu(tunnel.index, int(mtu));
    for (const Ipv4Prefix& block : blocks) {
      RtNetlink::Route route;
      route.destination = block;
      route.interfaceIndex = tunnel.index;
      _addRoute(route, tunnel.routes);
    }
  } catch (const NetlinkError& error) {
    throw ChannelError(QStringLiteral("ROUTE_FAILED"), QString::fromUtf8(error.what()));
  }
  tunnel.dnsServers = servers;
  try {
    _applyDns();
  } catch (const std::exception& error) {
    throw ChannelError(QStringLiteral("DNS_FAILED"), QString::fromUtf8(error.what()));
  }
  return QVariant();
}

QVariant LinuxEngine::_applyDefaultRoute() {
  _requireTunnel();
  try {
    _installDefaultRoute();
    _applyDns();  // resolved takes every domain now
  } catch (const std::exception& error) {
    throw ChannelError(QStringLiteral("ROUTE_FAILED"), QString::fromUtf8(error.what()));
  }
  return QVariant();
}

QVariant LinuxEngine::_removeDefaultRoute() {
  Tunnel& tunnel = _requireTunnel();
  _removeRoutes(tunnel.defaultRoutes);
  tunnel.defaultRouteOn = false;
  try {
    _applyDns();
  } catch (const std::exception& error) {
    throw ChannelError(QStringLiteral("DNS_FAILED"), QString::fromUtf8(error.what()));
  }
  return QVariant();
}

QCoro::Task<QVariant> LinuxEngine::_applyBypassRoutes(std::optional<ChannelMap> args) {
  QPointer<LinuxEngine> self(this);
  const QStringList targets =
      MapReader(args, QStringLiteral("applyBypassRoutes")).list(QStringLiteral("routes"));
  // Every target is read (and every name looked up) before the old list is replaced.
  QList<Ipv4Prefix> blocks;
  for (const QString& raw : targets) {
    const QString target = raw.trimmed();
    if (target.endsWith(QLatin1String(".*"))) {
      if (const auto network = parseIpv4(target.chopped(2) + QStringLiteral(".0"))) {
        blocks.append(Ipv4Prefix{*network, 24});
        continue;
      }
    } else if (const auto block = Ipv4Prefix::parse(target, true)) {
      blocks.append(block->network());
      continue;
    } else if (looksLikeHostName(target)) {
      QFuture<QList<quint32>> lookup = QtConcurrent::run(lookUp, target);
      const QList<quint32> found = co_await lookup;
      if (!self) co_return QVariant();
      if (found.isEmpty())
        throw ChannelError(QStringLiteral("BYPASS_UNRESOLVED"),
                           QStringLiteral("the host name %1 has no IPv4 address").arg(target));
      for (quint32 address : found) blocks.append(Ipv4Prefix{address, 32});
      continue;
    }
    throw invalid(
        QStringLiteral("INVALID_ROUTE"),
        QStringLiteral("\"%1\" is neither an address, a block nor a host name").arg(target));
  }
  _bypassTargets = blocks;
  if (_tunnel) {
    try {
      _installBypassRoutes();
    } catch (const std::exception& error) {
      throw ChannelError(QStringLiteral("ROUTE_FAILED"), QString::fromUtf8(error.what()));
    }
  }
  co_return QVariant();
}
