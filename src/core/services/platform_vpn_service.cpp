#include "core/services/platform_vpn_service.h"

#include <QUrl>

#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/log/diagnostic_log.h"
#include "core/services/endpoint_resolver.h"
#include "core/services/gateway_sign_in.h"

namespace {

const QString kSource = QStringLiteral("PlatformVpnService");
constexpr int kDefaultMtu = 1380;

void log(const QString& message) {
  logDiagnostic(message, kSource);
}

QString listText(const QStringList& items) {
  return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// A 44-character key is written as its first 8 characters followed by "...(44)"; a key of up to 8
// characters is written whole.
QString publicKeyText(const QString& key) {
  if (key.size() <= 8) return key;
  return key.left(8) + QStringLiteral("...(%1)").arg(key.size());
}

// The characters of a private key are never written, only its length or whether it is empty.
QString privateKeyText(const QString& key) {
  if (key.size() <= 8) {
    return QStringLiteral("(empty=%1)")
        .arg(key.isEmpty() ? QStringLiteral("true") : QStringLiteral("false"));
  }
  return QStringLiteral("...(%1)").arg(key.size());
}

}  // namespace

// A value of another type throws, which _pollOnce turns into the error status, while getStatus
// lets it reach its caller.
QString statusTextFromAnswer(const QVariant& answer) {
  if (!answer.isValid() || answer.isNull()) return QStringLiteral("disconnected");
  if (answer.typeId() != QMetaType::QString) {
    throw FormatError(QStringLiteral("getStatus answered a value that is not a text: ") +
                      QString::fromLatin1(answer.typeName()));
  }
  return answer.toString();
}

PlatformVpnService::PlatformVpnService(std::unique_ptr<MethodChannel> channel,
                                       SecureStore* secureStore, Timing timing, QObject* parent)
    : VpnService(parent),
      _channel(std::move(channel)),
      _secureStore(secureStore),
      _timing(std::move(timing)) {
  QObject::connect(_channel.get(), &MethodChannel::eventReceived, this,
                   &PlatformVpnService::_onEngineEvent);
  _startStatusPolling();
}

PlatformVpnService::~PlatformVpnService() {
  dispose();
}

// Read when a connect to a node without a key of its own first needs it, not at start: the
// protected storage loads the desktop's secret service (its libraries, a thread, a session bus),
// which the first screen does not need. A failed read is tried again at the next such connect.
QCoro::Task<void> PlatformVpnService::_restorePrivateKey() {
  if (!_secureStore || _restoredPrivateKey) co_return;
  QPointer<PlatformVpnService> self(this);
  try {
    const auto key = co_await _secureStore->read(storage_keys::wireGuardPrivateKey());
    if (!self) co_return;
    if (key && !key->isEmpty()) _restoredPrivateKey = *key;
  } catch (...) {
    log(QStringLiteral("restorePrivateKey failed: ") + errorText(std::current_exception()));
  }
}

void PlatformVpnService::_startStatusPolling() {
  _pollTimer = std::make_unique<QTimer>();
  _pollTimer->setInterval(_timing.pollInterval);
  QObject::connect(_pollTimer.get(), &QTimer::timeout, this, &PlatformVpnService::_onPollTick);
  _pollLimitTimer = std::make_unique<QTimer>();
  _pollLimitTimer->setSingleShot(true);
  _pollLimitTimer->setInterval(_timing.pollLimit);
  QObject::connect(_pollLimitTimer.get(), &QTimer::timeout, this,
                   &PlatformVpnService::_onPollLimit);
  _pollTimer->start();
}

// The poll runs twice a second for as long as the window or the CLI is open: one call without a
// coroutine frame, and nothing broadcast while the status stays the same.
void PlatformVpnService::_onPollTick() {
  if (_isPolling) return;
  _isPolling = true;
  const quint64 poll = ++_polls;
  _pushedBeforePoll = _pushedStatuses;
  _pollLimitTimer->start();
  QPointer<PlatformVpnService> self(this);
  _channel->callMethod(QStringLiteral("getStatus"),
                       [self, poll](const QVariant& answer, const std::exception_ptr& error) {
                         if (self) self->_onPollAnswer(poll, answer, error);
                       });
}

// An answer that changes nothing (the idle case, twice a second) ends here. Over a transport that
// answers inside its read of the socket, a change is broadcast from the event loop instead, behind
// any pushed status read before it.
void PlatformVpnService::_onPollAnswer(quint64 poll, const QVariant& answer,
                                       const std::exception_ptr& error) {
  // A poll given up at its limit: its late answer is dropped.
  if (_disposed || poll != _polls || !_isPolling) return;
  _pollLimitTimer->stop();
  _isPolling = false;
  VpnStatus status = VpnStatus::error;
  bool readable = false;
  try {
    if (error) std::rethrow_exception(error);
    status = parseVpnStatus(statusTextFromAnswer(answer));
    readable = true;
  } catch (...) {
    status = VpnStatus::error;
  }
  if (_lastStatus == status) return;
  const quint64 pushedBefore = _pushedBeforePoll;
  const auto tell = [this, status, readable, pushedBefore] {
    // The engine pushes each change before it answers anything later, and the pushed status
    // reaches this object first: an answer that comes after one may be older, never newer. A
    // failed poll is told all the same.
    if (!readable || _pushedStatuses == pushedBefore) _broadcast(status);
  };
  if (_channel->answersInsideItsRead()) {
    QMetaObject::invokeMethod(this, tell, Qt::QueuedConnection);
  } else {
    tell();
  }
}

// An engine that does not answer in time is taken to be busy connecting.
void PlatformVpnService::_onPollLimit() {
  if (!_isPolling) return;
  _isPolling = false;
  if (_pushedStatuses == _pushedBeforePoll) _broadcast(VpnStatus::connecting);
}

// Read as a poll's answer: no value is disconnected, an unknown text or a value that is not a
// text is an error.
void PlatformVpnService::_onEngineEvent(const QString& event, const QVariantMap& data) {
  if (_disposed || event != QLatin1String("status")) return;
  ++_pushedStatuses;
  VpnStatus status = VpnStatus::error;
  try {
    status = parseVpnStatus(statusTextFromAnswer(data.value(QStringLiteral("status"))));
  } catch (const FormatError& error) {
    log(QStringLiteral("pushed status unreadable: ") + error.toString());
  }
  _broadcast(status);
}

void PlatformVpnService::_broadcast(VpnStatus status) {
  // _lastStatus starts empty and so differs from any status: the first one is emitted even when it
  // is disconnected. After that only changes go out: connecting, connecting, connected emits
  // twice.
  if (_disposed || _lastStatus == status) return;
  _lastStatus = status;
  emit statusChanged(status);
}

QCoro::Task<VpnStatus> PlatformVpnService::getStatus() {
  const QVariant answer = co_await _channel->invokeMethod(QStringLiteral("getStatus"));
  co_return parseVpnStatus(statusTextFromAnswer(answer));
}

QCoro::Task<std::optional<QString>> PlatformVpnService::getLastError() {
  const QVariant answer = co_await _channel->invokeMethod(QStringLiteral("getLastError"));
  if (!answer.isValid() || answer.isNull()) co_return std::nullopt;
  const QString text = answer.toString().trimmed();
  if (text.isEmpty()) co_return std::nullopt;
  co_return text;
}

QCoro::Task<TunnelStatistics> PlatformVpnService::getStatistics() {
  const QVariant answer = co_await _channel->invokeMethod(QStringLiteral("getStatistics"));
  co_return TunnelStatistics::fromChannelAnswer(answer);
}

QCoro::Task<bool> PlatformVpnService::isElevated() {
  const QVariant answer = co_await _channel->invokeMethod(QStringLiteral("isElevated"));
  // Only a real boolean true counts; no value, a number or a text such as "true" gives false.
  co_return answer.typeId() == QMetaType::Bool&& answer.toBool();
}

QCoro::Task<void> PlatformVpnService::applyNetworkConfig(NetworkConfig config) {
  ChannelMap map{{QStringLiteral("dnsServers"), config.dnsServers},
                 {QStringLiteral("routes"), config.routes},
                 {QStringLiteral("mtu"), config.mtu.value_or(kDefaultMtu)}};
  co_await _channel->invokeMethod(QStringLiteral("applyNetworkConfig"), std::move(map));
}

QCoro::Task<void> PlatformVpnService::applyDefaultRoute() {
  co_await _channel->invokeMethod(QStringLiteral("applyDefaultRoute"));
}

QCoro::Task<void> PlatformVpnService::applyBypassRoutes(QStringList targets) {
  ChannelMap map;
  map.insert(QStringLiteral("routes"), targets);
  co_await _channel->invokeMethod(QStringLiteral("applyBypassRoutes"), std::move(map));
}

QCoro::Task<void> PlatformVpnService::setLeakProtection(bool allowLan) {
  ChannelMap map;
  map.insert(QStringLiteral("allowLan"), allowLan);
  co_await _channel->invokeMethod(QStringLiteral("setLeakProtection"), std::move(map));
}

QCoro::Task<void> PlatformVpnService::removeDefaultRoute() {
  co_await _channel->invokeMethod(QStringLiteral("removeDefaultRoute"));
}

QCoro::Task<void> PlatformVpnService::disconnect() {
  // A connect still on its way must not raise the tunnel after this.
  abandonConnect();
  co_await _channel->invokeMethod(QStringLiteral("disconnect"));
}

// Keeps nodePort unless the address names a port other than its scheme's default. With nodePort
// 8443, an https address with port 443 or no port gives 8443, and one with port 4443 gives 4443.
std::pair<QString, int> PlatformVpnService::_normalizeEndpoint(const QString& url, int nodePort) {
  const QUrl uri(url, QUrl::StrictMode);
  // A bare host without "//" goes back untouched with nodePort, and so does text that strict
  // parsing rejects.
  if (!uri.isValid() || uri.host().isEmpty() || !url.contains(QLatin1String("//"))) {
    return {url, nodePort};
  }
  int port = uri.port();
  const QString scheme = uri.scheme().toLower();
  if ((scheme == QLatin1String("https") && port == 443) ||
      (scheme == QLatin1String("http") && port == 80)) {
    // QUrl gives -1 for a missing port; an explicit default is folded into the same value, so both
    // fall back to nodePort below.
    port = -1;
  }
  return {uri.host(), port >= 0 ? port : nodePort};
}

QCoro::Task<QString> PlatformVpnService::_resolveWireGuardServer(QString host, LiNode node) {
  co_return co_await EndpointResolver::_resolveWireGuardServer(std::move(host), std::move(node),
                                                               _timing.endpointResolution);
}

QCoro::Task<std::optional<QString>> PlatformVpnService::_cstpAuthenticate(QString host,
                                                                          QString password,
                                                                          int port,
                                                                          QString username) {
  GatewaySignInOptions options = _timing.gatewaySignIn;
  const QPointer<PlatformVpnService> self(this);
  const quint64 attempt = _connectAttempt;
  // The service can be gone by the time this check runs, so self is tested before the members are
  // read. attempt equals the number connect just took, because nothing is awaited between the two
  // on this path.
  options.abandoned = [self, attempt] {
    return !self || self->_disposed || self->_connectAttempt != attempt;
  };
  co_return co_await GatewaySignIn::_cstpAuthenticate(std::move(host), std::move(password), port,
                                                      std::move(username), std::move(options));
}

void PlatformVpnService::abandonConnect() {
  ++_connectAttempt;
}

// Throws, so a connect that was given up does not look like a success to its caller. Example:
// connect number 1 waits, disconnect moves the counter to 2, and the check against 1 throws.
void PlatformVpnService::_ensureCurrent(quint64 attempt) const {
  if (_disposed || attempt != _connectAttempt) {
    throw ChannelError(QStringLiteral("CONNECT_ABANDONED"),
                       QStringLiteral("the connect attempt was given up"));
  }
}

QCoro::Task<void> PlatformVpnService::connect(LiNode node, VpnConnectOptions options) {
  QPointer<PlatformVpnService> self(this);
  const quint64 attempt = ++_connectAttempt;
  auto [server, port] = _normalizeEndpoint(node.url, node.port);
  const bool wireguard = options.protocol == VpnProtocol::wireguard;
  if (wireguard) {
    server = co_await _resolveWireGuardServer(server, node);
    if (!self) co_return;
  }
  QString privateKey = node.clientPrivateKey;
  if (privateKey.isEmpty()) {
    co_await _restorePrivateKey();
    if (!self) co_return;
    privateKey = _restoredPrivateKey.value_or(QString());
  }

  QString cookie;
  if (!wireguard) {
    const auto result =
        co_await _cstpAuthenticate(server, options.password, port, options.username);
    if (!self) co_return;
    _ensureCurrent(attempt);
    if (!result || result->isEmpty()) {
      throw ChannelError(QStringLiteral("CSTP_AUTH_FAILED"),
                         QStringLiteral("VPN gateway authentication failed"));
    }
    cookie = *result;
    log(QStringLiteral("CSTP auth success, cookie obtained"));
  }

  const ChannelMap map{
      {QStringLiteral("server"), server},
      {QStringLiteral("port"), port},
      {QStringLiteral("protocol"), vpnProtocolChannelText(options.protocol)},
      {QStringLiteral("username"), options.username},
      // The engine never signs in with it (the gateway cookie above does): a service of another
      // process gets the key with nothing in it.
      {QStringLiteral("password"),
       _channel->reachesAnotherProcess() ? QString() : options.password},
      {QStringLiteral("serverPublicKey"), node.publicKey},
      {QStringLiteral("clientPrivateKey"), privateKey},
      {QStringLiteral("clientIpAddress"), node.clientIpAddress},
      {QStringLiteral("dnsServers"), node.dnsServers},
      {QStringLiteral("doh"), node.doh},
      {QStringLiteral("dnsFallback"), node.dnsServers},
      {QStringLiteral("dnsStrategy"),
       wireguard ? QStringLiteral("doh_first") : QStringLiteral("system")},
      {QStringLiteral("sessionCookie"), cookie},
      {QStringLiteral("routes"), options.routes},
      {QStringLiteral("splitRouting"), options.splitRouting},
  };
  // Whatever was awaited above may have outlived its attempt.
  _ensureCurrent(attempt);
  log(connectParamsLine(map, node));
  co_await _channel->invokeMethod(QStringLiteral("connect"), map);
}

// Names its fields one by one instead of printing the whole map, which also holds the password,
// user name and session cookie. A new map entry shows up in the log only when it is added here.
QString PlatformVpnService::connectParamsLine(const ChannelMap& map, const LiNode& node) {
  const QStringList routes = map.value(QStringLiteral("routes")).toStringList();
  return QStringLiteral("connect params: server=") +
         map.value(QStringLiteral("server")).toString() + QStringLiteral(" port=") +
         QString::number(map.value(QStringLiteral("port")).toInt()) + QStringLiteral(" protocol=") +
         map.value(QStringLiteral("protocol")).toString() + QStringLiteral(" dnsServers=") +
         listText(map.value(QStringLiteral("dnsServers")).toStringList()) +
         QStringLiteral(" doh=") + listText(map.value(QStringLiteral("doh")).toStringList()) +
         QStringLiteral(" dnsStrategy=") + map.value(QStringLiteral("dnsStrategy")).toString() +
         QStringLiteral(" dnsFallback=") +
         listText(map.value(QStringLiteral("dnsFallback")).toStringList()) +
         QStringLiteral(" routes=") + QString::number(routes.size()) + QStringLiteral("条=") +
         listText(routes) + QStringLiteral(" splitRouting=") +
         (map.value(QStringLiteral("splitRouting")).toBool() ? QStringLiteral("true")
                                                             : QStringLiteral("false")) +
         QStringLiteral(" publicKey=") + publicKeyText(node.publicKey) +
         QStringLiteral(" privateKey=") +
         privateKeyText(map.value(QStringLiteral("clientPrivateKey")).toString()) +
         QStringLiteral(" clientIp=") + node.clientIpAddress + QStringLiteral(" nodeUrl=") +
         node.url + QStringLiteral(" nodeName=") + node.name + QStringLiteral(" nodePort=") +
         QString::number(node.port);
}

void PlatformVpnService::dispose() {
  if (_disposed) return;
  _disposed = true;
  _pollTimer.reset();
  _pollLimitTimer.reset();
  emit statusStreamClosed();
}
