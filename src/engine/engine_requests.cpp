#include "engine/engine_requests.h"

#include "engine/host_name.h"

#include <QVariant>

namespace {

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
  const auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok ||
      decoded.decoded.size() != 32)
    throw invalid(QStringLiteral("WG_INVALID_KEY"),
                  what + QStringLiteral(" is not a WireGuard key (32 bytes in base64)"));
  return decoded.decoded;
}

QList<IpPrefix> routeBlocks(const QStringList& routes) {
  QList<IpPrefix> blocks;
  for (const QString& route : routes) {
    const auto block = IpPrefix::parse(route.trimmed());
    if (!block)
      throw invalid(QStringLiteral("INVALID_ROUTE"),
                    QStringLiteral("\"%1\" is not an address block such as 10.0.0.0/8").arg(route));
    blocks.append(block->network());
  }
  return blocks;
}

QList<IpAddress> dnsAddresses(const QStringList& servers) {
  QList<IpAddress> addresses;
  for (const QString& server : servers) {
    const auto address = IpAddress::parse(server.trimmed());
    if (!address)
      throw invalid(QStringLiteral("INVALID_DNS"),
                    QStringLiteral("DNS server \"%1\" is not an IP address").arg(server));
    if (!addresses.contains(*address)) addresses.append(*address);
  }
  return addresses;
}

// The "webvpn" value out of the cookie text of the gateway sign-in ("name=value; …").
QString webvpnCookie(const QString& cookies) {
  for (const QString& part : cookies.split(QLatin1Char(';'))) {
    const QString cookie = part.trimmed();
    if (cookie.startsWith(QLatin1String("webvpn="))) return cookie.mid(7);
  }
  return QString();
}

// The client's tunnel addresses: one or more "ADDRESS/N", comma-separated (an IPv4 and an IPv6
// one where the service gives both).
QList<IpPrefix> clientAddresses(const QString& text) {
  QList<IpPrefix> addresses;
  for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const auto address = IpPrefix::parse(part.trimmed());
    if (!address) {
      addresses.clear();
      break;
    }
    addresses.append(*address);
  }
  if (addresses.isEmpty())
    throw invalid(QStringLiteral("INVALID_ADDRESS"),
                  QStringLiteral("client address \"%1\" is not an address with a prefix such as "
                                 "10.0.0.2/32")
                      .arg(text.trimmed()));
  return addresses;
}

}  // namespace

namespace engine_requests {

ConnectRequest parseConnect(const std::optional<ChannelMap>& args) {
  const MapReader map(args, QStringLiteral("connect"));
  const QString protocol = map.text(QStringLiteral("protocol"));
  if (protocol != QLatin1String("ssl") && protocol != QLatin1String("wireguard"))
    throw invalid(QStringLiteral("INVALID_ARGUMENT"),
                  QStringLiteral("unknown protocol: ") + protocol);

  ConnectRequest request;
  request.protocol =
      protocol == QLatin1String("ssl") ? TunnelProtocol::ssl : TunnelProtocol::wireGuard;
  const qint64 port = map.integer(QStringLiteral("port"));
  if (port < 1 || port > 65535)
    throw invalid(QStringLiteral("INVALID_PORT"),
                  QStringLiteral("port %1 is not between 1 and 65535").arg(port));
  request.port = quint16(port);
  request.server = map.text(QStringLiteral("server")).trimmed();
  QString bare = request.server;
  if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
    bare = bare.mid(1, bare.size() - 2);
  request.serverAddress = IpAddress::parse(bare);
  if (request.serverAddress) {
    request.server = bare;
  } else if (!validHostName(request.server)) {
    throw invalid(QStringLiteral("INVALID_ADDRESS"),
                  QStringLiteral("server \"%1\" is neither an IP address nor a host name")
                      .arg(request.server));
  }
  if (request.protocol == TunnelProtocol::ssl) {
    request.cookie = webvpnCookie(map.text(QStringLiteral("sessionCookie")));
    if (request.cookie.isEmpty())
      throw invalid(QStringLiteral("SSL_COOKIE_MISSING"),
                    QStringLiteral("the session cookie holds no gateway session; sign in again"));
  } else {
    request.privateKey = wireGuardKey(map.text(QStringLiteral("clientPrivateKey")),
                                      QStringLiteral("the client key"));
    request.peerPublicKey = wireGuardKey(map.text(QStringLiteral("serverPublicKey")),
                                         QStringLiteral("the server's public key"));
    request.clientAddresses = clientAddresses(map.text(QStringLiteral("clientIpAddress")));
  }
  request.routes = routeBlocks(map.list(QStringLiteral("routes")));
  request.dnsServers = dnsAddresses(map.list(QStringLiteral("dnsServers")));
  request.splitRouting = map.boolean(QStringLiteral("splitRouting"));
  return request;
}

NetworkConfigRequest parseNetworkConfig(const std::optional<ChannelMap>& args) {
  const MapReader map(args, QStringLiteral("applyNetworkConfig"));
  NetworkConfigRequest request;
  request.dnsServers = dnsAddresses(map.list(QStringLiteral("dnsServers")));
  request.routes = routeBlocks(map.list(QStringLiteral("routes")));
  const qint64 mtu = map.integer(QStringLiteral("mtu"));
  if (mtu < kMinMtu || mtu > kMaxMtu)
    throw invalid(
        QStringLiteral("INVALID_ARGUMENT"),
        QStringLiteral("MTU %1 is not between %2 and %3").arg(mtu).arg(kMinMtu).arg(kMaxMtu));
  request.mtu = int(mtu);
  return request;
}

LeakProtectionRequest parseLeakProtection(const std::optional<ChannelMap>& args) {
  LeakProtectionRequest request;
  request.allowLocalNetworks =
      MapReader(args, QStringLiteral("setLeakProtection")).boolean(QStringLiteral("allowLan"));
  return request;
}

BypassRequest parseBypass(const std::optional<ChannelMap>& args) {
  const QStringList targets =
      MapReader(args, QStringLiteral("applyBypassRoutes")).list(QStringLiteral("routes"));
  // Each host name is a lookup the engine waits for: a long list would hold the engine's answer
  // (and root's resolver) for as long as a sender likes.
  if (targets.size() > kMaxBypassTargets) {
    throw invalid(QStringLiteral("INVALID_ROUTE"),
                  QStringLiteral("%1 bypass targets; at most %2 are taken")
                      .arg(targets.size())
                      .arg(kMaxBypassTargets));
  }
  BypassRequest request;
  for (const QString& raw : targets) {
    const QString target = raw.trimmed();
    if (target.endsWith(QLatin1String(".*"))) {
      if (const auto network = IpAddress::parse(target.chopped(2) + QStringLiteral(".0"));
          network && network->isV4()) {
        request.blocks.append(IpPrefix{*network, 24});
        continue;
      }
    } else if (const auto block = IpPrefix::parse(target, true)) {
      request.blocks.append(block->network());
      continue;
    } else if (validHostName(target)) {
      if (!request.hostNames.contains(target, Qt::CaseInsensitive))
        request.hostNames.append(target);
      if (request.hostNames.size() > kMaxBypassHostNames) {
        throw invalid(QStringLiteral("INVALID_ROUTE"),
                      QStringLiteral("more than %1 host names to bypass").arg(kMaxBypassHostNames));
      }
      continue;
    }
    throw invalid(
        QStringLiteral("INVALID_ROUTE"),
        QStringLiteral("\"%1\" is neither an address, a block nor a host name").arg(target));
  }
  return request;
}

}  // namespace engine_requests
