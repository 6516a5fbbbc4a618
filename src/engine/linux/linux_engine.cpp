/*
 * Runs one VPN tunnel at a time, over WireGuard or SSL, and answers the method calls that control
 * it. _connect() checks and converts its arguments, then starts _bringUp() detached; the two
 * protocols part there and meet again in _configureTunnel(), which sets address, routes and DNS.
 * An attempt's outcome shows as a state change to "connected" or, through _fail(), to "error".
 * _generation ties the asynchronous parts together: connect, disconnect, failure and shutdown
 * raise it, and work begun under an older number gives up at its next check. The Tunnel records
 * the routes added, so that _teardown() can take them back.
 */
#include "engine/linux/linux_engine.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QSslCertificate>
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
// The pause both between handshake checks and while waiting for another device start to finish.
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
  // Only a reference to the map is kept, so the reader must not outlive the argument it was built
  // from. A missing map is refused here, which lets the readers below dereference it unchecked.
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
  // Integers may arrive in four widths and signs, so this accepts all of them instead of the
  // single type typed() compares with. A number sent as text is still refused.
  qint64 integer(const QString& key) const {
    const QVariant value = _map->value(key);
    const int type = value.typeId();
    if (type != QMetaType::Int && type != QMetaType::LongLong && type != QMetaType::UInt &&
        type != QMetaType::ULongLong)
      throw wrongType(key);
    return value.toLongLong();
  }

 private:
  // The type must match exactly, without conversion. An absent key yields an invalid QVariant,
  // which matches no wanted type, so missing and mistyped members fail alike.
  QVariant typed(const QString& key, QMetaType::Type type) const {
    QVariant value = _map->value(key);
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
  // Without the abort option the decoder would skip illegal characters, and a mistyped key could
  // pass as a different one. A 32-byte key is 44 characters of base64, padding included.
  const auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok ||
      decoded.decoded.size() != 32)
    throw invalid(QStringLiteral("WG_INVALID_KEY"),
                  what + QStringLiteral(" is not a WireGuard key (32 bytes in base64)"));
  return decoded.decoded;
}

// One bad entry throws and gives up the whole list, so callers get either all blocks or none.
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
    // The address is written back from its parsed value, so that _applyDns() can find duplicates
    // by comparing text.
    addresses.append(ipv4Text(*address));
  }
  return addresses;
}

// A coarse filter on characters and length only. A malformed address made of digits and dots
// passes too, and is left to the lookup to refuse.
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
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  QList<quint32> addresses;
  if (getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    const quint32 value = ntohl(address->sin_addr.s_addr);
    // Duplicates are dropped but the resolver's order is kept, because _bringUp() takes the first
    // entry. The values are in host byte order.
    if (!addresses.contains(value)) addresses.append(value);
  }
  freeaddrinfo(found);
  return addresses;
}

// Asks for the effective capability rather than the user id, so a process without root but with
// CAP_NET_ADMIN counts as elevated.
bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the call fills two 32-bit words. CAP_NET_ADMIN is 12, so the test below looks at
  // bit 12 of word 0.
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

QString routeText(const RtNetlink::Route& route) {
  return route.destination.toString() +
         (route.gateway.isNull() ? QString() : QStringLiteral(" via ") + route.gateway.toString());
}

IpPrefix toPrefix(const Ipv4Prefix& prefix) {
  return IpPrefix{IpAddress::v4(prefix.address), prefix.length};
}

}  // namespace

// The checked form of connect's arguments. It is moved into the bring-up, which goes on after the
// call and its map are gone.
struct LinuxEngine::ConnectRequest {
  bool ssl = false;
  WireGuardSettings settings;  // WireGuard only
  QString cookie;              // SSL VPN only: the gateway's "webvpn" value
  QString serverHost;          // resolved into settings.endpointAddress when it is a name
  quint16 port = 0;
  Ipv4Prefix address;  // WireGuard only; the SSL-VPN server pushes its own
  QList<Ipv4Prefix> routes;
  QStringList dnsServers;
  bool splitRouting = true;
};

// What one attempt has set up so far, and therefore what _teardown() must undo. Its three route
// lists hold only routes that _addRoute() really created.
struct LinuxEngine::Tunnel {
  std::unique_ptr<WireGuardDevice> device;
  std::unique_ptr<SslTunnel> ssl;
  // Stays 0 until _configureTunnel() has found the interface.
  int index = 0;
  quint32 endpoint = 0;
  std::optional<RtNetlink::Route> previousDefault;  // the way out before the tunnel
  QList<RtNetlink::Route> routes;                   // through the tunnel
  QList<RtNetlink::Route> defaultRoutes;            // 0/1, 128/1 and the endpoint's way out
  QList<RtNetlink::Route> bypassRoutes;             // around the tunnel
  QStringList dnsServers;  // the client's (connect, then applyNetworkConfig)
  QStringList pushedDns;   // the SSL-VPN server's, kept beside the client's
  bool defaultRouteOn = false;
};

namespace {

// The "webvpn" value out of the cookie text of the gateway sign-in ("name=value; …").
QString webvpnCookie(const QString& cookies) {
  for (const QString& part : cookies.split(QLatin1Char(';'))) {
    const QString cookie = part.trimmed();
    // The first match wins, and 7 is the length of "webvpn=": from "a=1; webvpn=XYZ" this returns
    // "XYZ". Without a match the result is empty, which _connect() refuses.
    if (cookie.startsWith(QLatin1String("webvpn="))) return cookie.mid(7);
  }
  return QString();
}

// Every failure of a step of the bring-up, with the code it reports.
ChannelError stepFailure(const QString& code, const std::exception& error) {
  // An error that already carries a code keeps it; only other exceptions take the code of the
  // failing step.
  if (const auto* channel = dynamic_cast<const ChannelError*>(&error)) return *channel;
  return ChannelError(code, QString::fromUtf8(error.what()));
}

}  // namespace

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
    // Deleting the interface takes the routes through it along. This pass finds those on other
    // interfaces, such as the endpoint's and the bypass routes, by the protocol number that marks
    // the engine's own.
    for (const RtNetlink::Route& route : netlink.routes(AF_INET)) {
      if (route.protocol != kEngineRouteProtocol) continue;
      netlink.deleteRoute(route);
      log(QStringLiteral("removed route %1 left by an earlier run").arg(routeText(route)));
    }
  } catch (const NetlinkError& error) {
    // Logged only, so that the DNS cleanup below still runs when netlink fails.
    log(QStringLiteral("cleanup failed: ") + QString::fromUtf8(error.what()));
  }
  DnsConfigurator::cleanupLeftovers(
      DnsConfigurator::Paths{_options.stateDir, _options.resolvConf, _options.allowResolved});
}

void LinuxEngine::shutdown() {
  // Raised even when there is no tunnel, because a bring-up may still be waiting for its name
  // lookup and must not go on afterwards.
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
  // Answers as soon as the attempt has started. How it ends is told by stateChanged and
  // getLastError.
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
  if (protocol != QLatin1String("ssl") && protocol != QLatin1String("wireguard"))
    throw invalid(QStringLiteral("INVALID_ARGUMENT"),
                  QStringLiteral("unknown protocol: ") + protocol);

  ConnectRequest request;
  request.ssl = protocol == QLatin1String("ssl");
  const qint64 port = map.integer(QStringLiteral("port"));
  if (port < 1 || port > 65535)
    throw invalid(QStringLiteral("INVALID_PORT"),
                  QStringLiteral("port %1 is not between 1 and 65535").arg(port));
  request.port = quint16(port);
  request.serverHost = map.text(QStringLiteral("server")).trimmed();
  // A literal address is stored at once. A host name leaves endpointAddress null, which is the
  // sign for _bringUp() to look it up.
  if (const auto address = parseIpv4(request.serverHost)) {
    request.settings.endpointAddress = IpAddress::v4(*address);
  } else if (!looksLikeHostName(request.serverHost)) {
    throw invalid(QStringLiteral("INVALID_ADDRESS"),
                  QStringLiteral("server \"%1\" is neither an IPv4 address nor a host name")
                      .arg(request.serverHost));
  }
  if (request.ssl) {
    request.cookie = webvpnCookie(map.text(QStringLiteral("sessionCookie")));
    if (request.cookie.isEmpty())
      throw invalid(QStringLiteral("SSL_COOKIE_MISSING"),
                    QStringLiteral("the session cookie holds no gateway session; sign in again"));
  } else {
    request.settings.privateKey = wireGuardKey(map.text(QStringLiteral("clientPrivateKey")),
                                               QStringLiteral("the client key"));
    request.settings.peerPublicKey = wireGuardKey(map.text(QStringLiteral("serverPublicKey")),
                                                  QStringLiteral("the server's public key"));
    // Only the port is known for certain here; the address beside it may still be waiting for the
    // lookup.
    request.settings.endpointPort = request.port;
    request.settings.persistentKeepalive = kPersistentKeepalive;
    // All traffic the routing table sends into the tunnel is the peer's.
    request.settings.allowedIps = {IpPrefix{IpAddress::v4(0), 0}};
    const QString clientAddress = map.text(QStringLiteral("clientIpAddress")).trimmed();
    const auto address = Ipv4Prefix::parse(clientAddress);
    if (!address)
      throw invalid(QStringLiteral("INVALID_ADDRESS"),
                    QStringLiteral("client address \"%1\" is not an address with a prefix such as "
                                   "10.0.0.2/32")
                        .arg(clientAddress));
    request.address = *address;
  }
  request.routes = routeBlocks(map.list(QStringLiteral("routes")));
  request.dnsServers = dnsAddresses(map.list(QStringLiteral("dnsServers")));
  request.splitRouting = map.boolean(QStringLiteral("splitRouting"));

  // A new attempt replaces whatever tunnel there was.
  const quint64 generation = ++_generation;
  // The generation has already moved on, so an older bring-up that wakes later finds itself
  // outdated and leaves the new tunnel alone.
  if (_tunnel) _teardown();
  _lastError.clear();
  _setState(QStringLiteral("connecting"));
  // The call returns before the bring-up is done, so later errors cannot be thrown to the caller
  // and go through _fail() instead.
  startDetached(_bringUp(std::move(request), generation), QStringLiteral("bringUp"), kSource);
  return QVariant();
}

QCoro::Task<void> LinuxEngine::_bringUp(ConnectRequest request, quint64 generation) {
  // The engine can be destroyed while this coroutine is suspended. After a wait, self must be
  // tested before any member is read, _generation included.
  QPointer<LinuxEngine> self(this);
  if (request.settings.endpointAddress.isNull()) {
    const QString host = request.serverHost;
    // A named future: g++ 12 destroys a temporary inside a co_await expression twice.
    QFuture<QList<quint32>> lookup = QtConcurrent::run(lookUp, host);
    const QList<quint32> found = co_await lookup;
    // Covers both an engine that is gone and an attempt replaced or cancelled during the lookup.
    // Neither may report a failure, as the state now belongs to someone else.
    if (!self || generation != _generation) co_return;
    if (found.isEmpty()) {
      _fail(request.ssl ? QStringLiteral("SSL_CONNECT_FAILED")
                        : QStringLiteral("WG_ENDPOINT_UNRESOLVED"),
            QStringLiteral("the server name %1 has no IPv4 address").arg(host));
      co_return;
    }
    request.settings.endpointAddress = IpAddress::v4(found.first());
  }
  const QString endpointText = request.settings.endpointAddress.toString() + QLatin1Char(':') +
                               QString::number(request.port);
  auto tunnel = std::make_unique<Tunnel>();
  tunnel->endpoint = request.settings.endpointAddress.toV4();
  try {
    // Read before the tunnel adds routes of its own. The gateway and interface found here later
    // carry the endpoint's packets and the bypass routes; having no default route is not an error
    // at this point.
    tunnel->previousDefault = RtNetlink().defaultRoute();
  } catch (const NetlinkError& error) {
    _fail(request.ssl ? QStringLiteral("SSL_SETUP_FAILED") : QStringLiteral("WG_SETUP_FAILED"),
          QString::fromUtf8(error.what()));
    co_return;
  }
  // From here on _teardown() has something to undo, and the calls that need a tunnel are accepted
  // although it is not connected yet.
  _tunnel = std::move(tunnel);
  if (request.ssl) {
    _startSsl(request, generation);
    co_return;
  }

  // wireguard-go starts without blocking, so another connect can come meanwhile. Both want the
  // same interface name: one start at a time, and a stale start's device goes before the next.
  while (_deviceStarting) {
    co_await QCoro::sleepFor(kHandshakePoll);
    if (!self || generation != _generation || !_tunnel) co_return;
  }
  // While the engine lives, every way out of the start below must clear this flag, or later
  // attempts would wait in the loop above for good.
  _deviceStarting = true;
  std::unique_ptr<WireGuardDevice> device;
  try {
    device = co_await createWireGuardDevice(_options.interfaceName, _options.kernelWireGuard,
                                            _options.wireGuardGo);
  } catch (const std::exception& error) {
    if (!self) co_return;
    // Cleared before the generation is compared, since an outdated start that failed must also let
    // the next one proceed.
    _deviceStarting = false;
    if (generation != _generation || !_tunnel) co_return;
    _fail(QStringLiteral("WG_SETUP_FAILED"), QString::fromUtf8(error.what()));
    co_return;
  }
  if (!self) co_return;
  if (generation != _generation || !_tunnel) {
    // The device goes before the flag is cleared: the waiting start uses the same interface name
    // and may resume as soon as it sees false.
    device.reset();
    _deviceStarting = false;
    co_return;
  }
  _deviceStarting = false;
  _tunnel->device = std::move(device);
  try {
    // Keys and peer are in place before _configureTunnel() brings the link up.
    _tunnel->device->configure(request.settings);
  } catch (const std::exception& error) {
    _fail(QStringLiteral("WG_SETUP_FAILED"), QString::fromUtf8(error.what()));
    co_return;
  }
  log(QStringLiteral("WireGuard tunnel %1 (%2): endpoint %3, address %4")
          .arg(_options.interfaceName, _tunnel->device->kind(), endpointText,
               request.address.toString()));
  try {
    // The pushed routes and DNS servers are empty, as WireGuard has no way for a server to send
    // them.
    _configureTunnel(request, request.address, kDefaultMtu, {}, {},
                     QStringLiteral("WG_SETUP_FAILED"));
  } catch (const ChannelError& error) {
    _fail(error.code(), error.message().value_or(QString()));
    co_return;
  }

  // The steady clock keeps the time limit right when the system time is changed during the wait.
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
    // Tested before the deadline, so that a handshake completed during the last pause still
    // counts. Zero means none has taken place.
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
    // The tunnel may have been taken down during the pause, and the next round would use its
    // device.
    if (!self || generation != _generation || !_tunnel) co_return;
  }
}

void LinuxEngine::_startSsl(const ConnectRequest& request, quint64 generation) {
  auto ssl = std::make_unique<SslTunnel>();
  QObject::connect(ssl.get(), &SslTunnel::established, this,
                   [this, generation, request](const SslTunnel::IpInfo& info) {
                     // The request is captured by copy, since the one passed in ends with
                     // _bringUp(), well before the server answers.
                     if (generation != _generation || !_tunnel) return;
                     _onSslEstablished(request, info);
                   });
  const auto failure = [this, generation](const QString& code, const QString& message) {
    // _fail() raises the generation, so when both failure signals arrive for one tunnel, only the
    // first is reported.
    if (generation == _generation) _fail(code, message);
  };
  QObject::connect(ssl.get(), &SslTunnel::failed, this, failure);
  QObject::connect(ssl.get(), &SslTunnel::ended, this, failure);
  SslTunnel::Settings settings;
  settings.server = request.serverHost;
  settings.port = request.port;
  settings.cookie = request.cookie;
  settings.interfaceName = _options.interfaceName;
  settings.extraRoots = _options.extraRoots;
  // The tunnel owns the object before it starts, so a handler called from within start() already
  // finds it in place.
  _tunnel->ssl = std::move(ssl);
  _tunnel->ssl->start(settings);
}

void LinuxEngine::_onSslEstablished(const ConnectRequest& request, const SslTunnel::IpInfo& info) {
  log(QStringLiteral("SSL VPN tunnel %1: server %2:%3, address %4, %5 pushed routes")
          .arg(_options.interfaceName, request.serverHost)
          .arg(request.port)
          .arg(info.address.toString())
          .arg(info.routes.size()));
  try {
    // An MTU of 0 or less counts as not given and is replaced by the default.
    _configureTunnel(request, info.address, info.mtu > 0 ? info.mtu : kDefaultMtu, info.routes,
                     info.dnsServers, QStringLiteral("SSL_SETUP_FAILED"));
  } catch (const ChannelError& error) {
    _fail(error.code(), error.message().value_or(QString()));
    return;
  }
  _setState(QStringLiteral("connected"));
}

// Address, MTU, routes (the client's and the server's), the default route when all traffic goes
// through the tunnel, the bypass routes and DNS. Throws ChannelError with the failing step's code.
void LinuxEngine::_configureTunnel(const ConnectRequest& request, const Ipv4Prefix& address,
                                   int mtu, const QList<Ipv4Prefix>& pushedRoutes,
                                   const QStringList& pushedDns, const QString& setupCode) {
  // The reference holds as long as nothing in here tears the tunnel down; failures are thrown, and
  // the caller passes them to _fail() afterwards.
  Tunnel& tunnel = _requireTunnel();
  try {
    RtNetlink netlink;
    tunnel.index = netlink.linkIndex(_options.interfaceName);
    if (tunnel.index == 0)
      throw NetlinkError(ENODEV, QStringLiteral("the tunnel interface vanished"));
    netlink.addAddress(tunnel.index, toPrefix(address));
    netlink.setMtu(tunnel.index, mtu);
    // The link must be up before the routes below are added, because the kernel refuses routes
    // through an interface that is down.
    netlink.setLinkUp(tunnel.index, true);
  } catch (const std::exception& error) {
    throw stepFailure(setupCode, error);
  }
  try {
    // A block both requested and pushed is harmless: the second attempt meets EEXIST, which
    // _addRoute() absorbs.
    for (const Ipv4Prefix& block : request.routes + pushedRoutes) {
      RtNetlink::Route route;
      route.destination = toPrefix(block);
      route.interfaceIndex = tunnel.index;
      _addRoute(route, tunnel.routes);
    }
    // Must come before the DNS step, which passes on whether the default route is in the tunnel.
    if (!request.splitRouting) _installDefaultRoute();
    // The targets belong to the engine, not to the tunnel, so those set before this connect take
    // effect here.
    _installBypassRoutes();
  } catch (const std::exception& error) {
    throw stepFailure(QStringLiteral("ROUTE_FAILED"), error);
  }
  try {
    tunnel.dnsServers = request.dnsServers;
    tunnel.pushedDns = pushedDns;
    _applyDns();
  } catch (const std::exception& error) {
    throw stepFailure(QStringLiteral("DNS_FAILED"), error);
  }
  log(QStringLiteral("tunnel %1 configured: %2 routes, split routing %3")
          .arg(_options.interfaceName)
          .arg(tunnel.routes.size())
          .arg(request.splitRouting ? QStringLiteral("on") : QStringLiteral("off")));
}

// The generation moves first, so that nothing left of the attempt acts on the teardown. The error
// text is set before the state changes, so a listener that asks for it gets the new one. Callers
// must return afterwards, as the tunnel is gone.
void LinuxEngine::_fail(const QString& code, const QString& message) {
  ++_generation;
  _teardown();
  _lastError = code + QStringLiteral(": ") + message;
  log(QStringLiteral("tunnel failed: ") + _lastError);
  _setState(QStringLiteral("error"));
}

QVariant LinuxEngine::_disconnect() {
  const quint64 generation = ++_generation;
  // After a failure there is no tunnel but the state is "error", so the call goes on and brings it
  // back to "disconnected".
  if (!_tunnel && _state == QLatin1String("disconnected")) return QVariant();
  _setState(QStringLiteral("disconnecting"));
  // Taken down on the next turn of the loop, so that a status query can see "disconnecting".
  QTimer::singleShot(0, this, [this, generation] {
    // A connect that arrived before this turn has already removed the old tunnel and may own a new
    // one, which must stay.
    if (generation != _generation) return;
    _teardown();
    _setState(QStringLiteral("disconnected"));
  });
  return QVariant();
}

// Leaves generation and state to the callers, who want different ones. The bypass targets are kept
// for the next tunnel.
void LinuxEngine::_teardown() {
  if (!_tunnel) return;
  // DNS goes back first, so that the system is not left asking servers whose routes through the
  // tunnel have just been removed.
  _dns.revert();
  // Bypass and endpoint routes run over the old interface and would outlive the tunnel's, so they
  // have to be deleted one by one.
  _removeRoutes(_tunnel->bypassRoutes);
  _removeRoutes(_tunnel->defaultRoutes);
  _removeRoutes(_tunnel->routes);
  // The interface, and every route through it, goes with the tunnel.
  if (_tunnel->ssl) _tunnel->ssl->stop();
  _tunnel->ssl.reset();
  _tunnel->device.reset();
  _tunnel.reset();
  log(QStringLiteral("tunnel %1 removed").arg(_options.interfaceName));
}

void LinuxEngine::_setState(const QString& state) {
  if (_state == state) return;
  // Stored before the signal, so that a listener asking for the status gets the new value. Setting
  // the same state again emits nothing.
  _state = state;
  emit stateChanged(state);
}

// Gives the calls their NOT_CONNECTED error. The reference is valid only until the next
// _teardown().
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
    // Left out of the list on purpose: a route that was there before is not the tunnel's, and
    // removing the tunnel must not delete it.
    return;
  }
  into.append(route);
}

void LinuxEngine::_removeRoutes(QList<RtNetlink::Route>& routes) {
  try {
    RtNetlink netlink;
    for (const RtNetlink::Route& route : std::as_const(routes)) netlink.deleteRoute(route);
  } catch (const NetlinkError& error) {
    // Logged instead of thrown, so that _teardown() can carry on with the remaining steps.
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
  // A second call changes nothing, so the endpoint's route is not added to the list again.
  if (tunnel.defaultRouteOn) return;
  // The endpoint's host route goes in before the two halves. Otherwise the tunnel's own packets
  // would match a half and be sent into the tunnel they are meant to carry. Without an earlier
  // default route there is no gateway to use, and the step is left out.
  if (tunnel.previousDefault) {
    RtNetlink::Route endpoint;
    endpoint.destination = IpPrefix::host(IpAddress::v4(tunnel.endpoint));
    endpoint.gateway = tunnel.previousDefault->gateway;
    endpoint.interfaceIndex = tunnel.previousDefault->interfaceIndex;
    _addRoute(endpoint, tunnel.defaultRoutes);
  }
  for (const IpPrefix& half :
       {IpPrefix{IpAddress::v4(0), 1}, IpPrefix{IpAddress::v4(0x80000000u), 1}}) {
    RtNetlink::Route route;
    route.destination = half;
    route.interfaceIndex = tunnel.index;
    _addRoute(route, tunnel.defaultRoutes);
  }
  // Set only once all routes are in. If one throws, those already added stand in the list and can
  // still be removed.
  tunnel.defaultRouteOn = true;
}

void LinuxEngine::_installBypassRoutes() {
  Tunnel& tunnel = _requireTunnel();
  // The list is rebuilt from nothing, which also drops the routes of targets no longer wanted.
  _removeRoutes(tunnel.bypassRoutes);
  // Having no targets is fine even without a gateway; only real targets need one.
  if (_bypassTargets.isEmpty()) return;
  if (!tunnel.previousDefault)
    throw NetlinkError(ENETUNREACH,
                       QStringLiteral("no default gateway outside the tunnel for bypass routes"));
  for (const Ipv4Prefix& target : std::as_const(_bypassTargets)) {
    RtNetlink::Route route;
    route.destination = toPrefix(target);
    route.gateway = tunnel.previousDefault->gateway;
    route.interfaceIndex = tunnel.previousDefault->interfaceIndex;
    _addRoute(route, tunnel.bypassRoutes);
  }
}

void LinuxEngine::_applyDns() {
  Tunnel& tunnel = _requireTunnel();
  // The client's servers come first and the pushed ones follow without duplicates: A, B from the
  // client and B, C from the server give A, B, C.
  QStringList servers = tunnel.dnsServers;
  for (const QString& server : std::as_const(tunnel.pushedDns)) {
    if (!servers.contains(server)) servers.append(server);
  }
  // With no servers at all the system gets its own DNS settings back, which also undoes an earlier
  // apply().
  if (servers.isEmpty()) {
    _dns.revert();
    return;
  }
  // The last argument depends on the default route, so whoever changes that must call this again.
  _dns.apply(tunnel.index, servers, tunnel.defaultRouteOn);
}

QVariant LinuxEngine::_applyNetworkConfig(const std::optional<ChannelMap>& args) {
  const MapReader map(args, QStringLiteral("applyNetworkConfig"));
  const QStringList servers = dnsAddresses(map.list(QStringLiteral("dnsServers")));
  const QList<Ipv4Prefix> blocks = routeBlocks(map.list(QStringLiteral("routes")));
  const qint64 mtu = map.integer(QStringLiteral("mtu"));
  if (mtu < 576 || mtu > 9000)
    throw invalid(QStringLiteral("INVALID_ARGUMENT"),
                  QStringLiteral("MTU %1 is not between 576 and 9000").arg(mtu));
  // Looked up after the arguments have been checked, so a malformed call is reported as such even
  // when no tunnel is up.
  Tunnel& tunnel = _requireTunnel();
  try {
    RtNetlink().setMtu(tunnel.index, int(mtu));
    // These routes add to those already there; earlier ones stay until the teardown. The client's
    // DNS servers below are replaced instead, while the pushed ones remain.
    for (const Ipv4Prefix& block : blocks) {
      RtNetlink::Route route;
      route.destination = toPrefix(block);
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
  // Called outside the try block, where the catch would turn NOT_CONNECTED into ROUTE_FAILED.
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
  // The earlier default route was never taken away, so traffic falls back to it as soon as the two
  // halves are gone.
  _removeRoutes(tunnel.defaultRoutes);
  // Cleared before _applyDns() reads it, and so that a later applyDefaultRoute installs the routes
  // again.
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
  // The list is copied out of the map before the first suspension, and the reader lives only for
  // this statement.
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
      // The generation is not compared here, because the targets belong to the engine and stay
      // valid when the tunnel changes meanwhile.
      if (!self) co_return QVariant();
      if (found.isEmpty())
        throw ChannelError(QStringLiteral("BYPASS_UNRESOLVED"),
                           QStringLiteral("the host name %1 has no IPv4 address").arg(target));
      // All addresses of the name are bypassed, each as a single host, since a program may connect
      // to any of them.
      for (quint32 address : found) blocks.append(Ipv4Prefix{address, 32});
      continue;
    }
    throw invalid(
        QStringLiteral("INVALID_ROUTE"),
        QStringLiteral("\"%1\" is neither an address, a block nor a host name").arg(target));
  }
  // Without a tunnel the targets are only remembered, and the next _configureTunnel() installs
  // them. The tunnel is tested now rather than at the start, as it may have come or gone during
  // the lookups.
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
