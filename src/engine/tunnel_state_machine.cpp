/*
 * Drives one VPN tunnel at a time from connect to removal, over the operating-system pieces that
 * TunnelPlatform supplies. handle() turns client calls into requests; _connect() stores a new
 * Tunnel and _bringUp() finds the endpoint, raises the firewall and starts the backend, whose
 * signals lead to _configure() and _onEvent(). Steps suspend as coroutines, so after a wait they
 * look their tunnel up by id again and stop if it was replaced. Ending a tunnel moves it out of
 * _tunnel into _tearDown(), which waits for network changes in flight, while _teardowns holds back
 * the next attempt.
 */
#include "engine/tunnel_state_machine.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QPointer>
#include <QVariantMap>
#include <chrono>

#include "core/common/async.h"
#include "core/log/diagnostic_log.h"

namespace {

const QString kSource = QStringLiteral("Engine");
// Method names are echoed in an error only this far: a client may send anything.
constexpr qsizetype kMaxEchoedName = 64;

void log(const QString& message) {
  logDiagnostic(message, kSource);
}

ChannelError notConnected() {
  return ChannelError(QStringLiteral("NOT_CONNECTED"), QStringLiteral("no tunnel is up"));
}

// An IPv6 address goes in brackets, because it contains colons itself and the one before the port
// could not be told apart.
QString endpointText(const IpAddress& address, quint16 port) {
  const QString host = address.isV6() ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                      : address.toString();
  return host + QLatin1Char(':') + QString::number(port);
}

// Keeps the order of both lists and skips whatever is already there, including repeats within
// items: {A, B} with {B, C, C} becomes {A, B, C}.
template <typename T>
void appendNew(QList<T>& into, const QList<T>& items) {
  for (const T& item : items) {
    if (!into.contains(item)) into.append(item);
  }
}

}  // namespace

// One attempt and all that belongs to it. The machine owns it through _tunnel until it is moved
// into _tearDown(); from then on _current() no longer finds it, even though the object still
// exists while it is being taken down.
struct TunnelStateMachine::Tunnel {
  quint64 id = 0;
  ConnectRequest request;
  IpAddress endpoint;
  // Both pointers stay null until their stage is reached: _bringUp() creates the backend,
  // _configure() the network. Code that may run earlier, such as _tearDown() and _statistics(),
  // has to check before use.
  std::unique_ptr<TunnelBackend> backend;
  std::unique_ptr<TunnelNetwork> network;
  std::optional<TunnelInterface> interface;
  bool fullTunnel = false;
  QList<IpPrefix> bypass;
  bool networkUp = false;
  // Set by the backend's event and not cleared by a stall, so _fail() can tell a tunnel that once
  // carried traffic from an attempt that did not.
  bool established = false;
  QList<IpAddress> clientDns;  // the client's, then what applyNetworkConfig gave
  QList<IpAddress> pushedDns;  // the server's
  qint64 connectedSince = 0;   // milliseconds since the epoch; 0 before the first "connected"
  int busy = 0;                // network changes in flight; tear-down waits for them
};

// A network change in flight on a tunnel: tear-down waits until there is none.
class TunnelStateMachine::Busy {
 public:
  Busy(TunnelStateMachine* machine, Tunnel* tunnel) : _machine(machine), _tunnel(tunnel) {
    ++_tunnel->busy;
  }
  // With two changes in flight the count goes 2, 1, 0 and only the last one emits tunnelIdle(),
  // which wakes _tearDown(). The machine is held by QPointer because a suspended coroutine may let
  // go of its Busy after the machine is gone.
  ~Busy() {
    if (--_tunnel->busy == 0 && _machine) emit _machine->tunnelIdle();
  }
  // A copy would lower the count a second time without having raised it, and tear-down would go
  // ahead under a running change.
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  QPointer<TunnelStateMachine> _machine;
  Tunnel* _tunnel;
};

// Looks up what a command means in a state. The enum values are the indexes, so rows and columns
// must stay in the order of TunnelCommand and TunnelState; a new enumerator needs its row or
// column at the same place. For example, stalled while connecting gives ignore, while connected it
// gives run. Callers test for run: _require() throws on anything else, _onEvent() silently
// returns.
TunnelStateMachine::Verdict TunnelStateMachine::verdict(TunnelState state, TunnelCommand command) {
  constexpr Verdict run = Verdict::run;
  constexpr Verdict refuse = Verdict::refuse;
  constexpr Verdict ignore = Verdict::ignore;
  // Columns: disconnected, connecting, connected, reconnecting, disconnecting, error.
  constexpr Verdict table[][6] = {
      /* connect            */ {run, run, run, run, run, run},
      /* disconnect         */ {run, run, run, run, run, run},
      /* applyNetworkConfig */ {refuse, refuse, run, run, refuse, refuse},
      /* applyDefaultRoute  */ {refuse, refuse, run, run, refuse, refuse},
      /* removeDefaultRoute */ {refuse, refuse, run, run, refuse, refuse},
      /* applyBypassRoutes  */ {refuse, run, run, run, refuse, refuse},
      /* interfaceReady     */ {ignore, run, ignore, ignore, ignore, ignore},
      /* established        */ {ignore, run, ignore, ignore, ignore, ignore},
      /* stalled            */ {ignore, ignore, run, ignore, ignore, ignore},
      /* recovered          */ {ignore, ignore, ignore, run, ignore, ignore},
      /* networkChanged     */ {ignore, run, run, run, ignore, ignore},
      /* lost               */ {ignore, run, run, run, ignore, ignore},
      /* failed             */ {ignore, run, run, run, ignore, ignore},
  };
  return table[int(command)][int(state)];
}

QString TunnelStateMachine::name(TunnelState state) {
  switch (state) {
    case TunnelState::disconnected:
      return QStringLiteral("disconnected");
    case TunnelState::connecting:
      return QStringLiteral("connecting");
    case TunnelState::connected:
      return QStringLiteral("connected");
    case TunnelState::reconnecting:
      return QStringLiteral("reconnecting");
    case TunnelState::disconnecting:
      return QStringLiteral("disconnecting");
    case TunnelState::error:
      break;
  }
  return QStringLiteral("error");
}

// Clients see reconnecting as "connecting"; only the log, which uses name(), tells the two apart.
QString TunnelStateMachine::channelText(TunnelState state) {
  return state == TunnelState::reconnecting ? name(TunnelState::connecting) : name(state);
}

TunnelStateMachine::TunnelStateMachine(TunnelPlatform& platform, QObject* parent)
    : Engine(parent), _platform(platform) {}

// Whatever is still up goes with its objects, whose destructors remove it (a backstop: the
// service awaits shutdown() first).
TunnelStateMachine::~TunnelStateMachine() = default;

// True only after a loss or a restart left the block standing without a tunnel. While a full
// tunnel is connecting or connected the firewall blocks too, but that does not count here.
bool TunnelStateMachine::blocksTraffic() const {
  return _state == TunnelState::error && _platform.firewall().blocking();
}

// Parameters are taken by value because they must outlive the caller's when the coroutine
// suspends. Connect and disconnect return before their work is done; the outcome shows later
// through stateChanged() and getLastError. The arguments are parsed before the private method is
// called, so an exception from parsing leaves the current tunnel untouched.
QCoro::Task<QVariant> TunnelStateMachine::handle(QString method, std::optional<ChannelMap> args) {
  if (method == QLatin1String("getStatus")) co_return state();
  // Null when there is no error. The text survives a disconnect; _connect() is what clears it.
  if (method == QLatin1String("getLastError"))
    co_return _lastError.isEmpty() ? QVariant() : QVariant(_lastError);
  if (method == QLatin1String("isElevated")) co_return _platform.elevated();
  if (method == QLatin1String("getStatistics")) co_return _statistics();
  if (method == QLatin1String("connect")) co_return _connect(engine_requests::parseConnect(args));
  if (method == QLatin1String("disconnect")) co_return _disconnect();
  if (method == QLatin1String("applyNetworkConfig"))
    co_return co_await _applyNetworkConfig(engine_requests::parseNetworkConfig(args));
  if (method == QLatin1String("applyDefaultRoute")) co_return co_await _setFullTunnel(true);
  if (method == QLatin1String("removeDefaultRoute")) co_return co_await _setFullTunnel(false);
  if (method == QLatin1String("applyBypassRoutes"))
    co_return co_await _applyBypass(engine_requests::parseBypass(args));
  if (method == QLatin1String("setLeakProtection"))
    co_return _setLeakProtection(engine_requests::parseLeakProtection(args));
  QString echoed = method.left(kMaxEchoedName);
  if (method.size() > kMaxEchoedName) echoed += QStringLiteral("...");
  throw ChannelError(QStringLiteral("NOT_IMPLEMENTED"),
                     QStringLiteral("method not implemented: ") + echoed);
}

// Besides the state it checks that a tunnel exists, so callers may dereference _tunnel right after
// it, up to their first co_await.
void TunnelStateMachine::_require(TunnelCommand command) const {
  if (verdict(_state, command) != Verdict::run || !_tunnel) throw notConnected();
}

// The guard against late results: ids count up and are not reused, so when tunnel 3 has been
// replaced by 4, a queued signal or resumed coroutine carrying 3 gets null and must do nothing
// more.
TunnelStateMachine::Tunnel* TunnelStateMachine::_current(quint64 id) const {
  return _tunnel && _tunnel->id == id ? _tunnel.get() : nullptr;
}

void TunnelStateMachine::_transition(TunnelState to, const QString& why) {
  if (to == _state) return;
  log(QStringLiteral("tunnel %1 -> %2 (%3)").arg(name(_state), name(to), why));
  const QString before = state();
  _state = to;
  // Stamped at the first "connected" only, so a reconnect does not restart the connection time.
  if (to == TunnelState::connected && _tunnel && !_tunnel->connectedSince)
    _tunnel->connectedSince = QDateTime::currentMSecsSinceEpoch();
  // The signal goes out only when the text clients see has changed, and after _state is set, so a
  // listener that asks back reads the new state.
  if (state() != before) emit stateChanged(state());
}

// Replaces whatever is there and returns at once; the attempt goes on in _bringUp().
QVariant TunnelStateMachine::_connect(ConnectRequest request) {
  // Makes a disconnect still under way stale: if that one took 5, this makes it 6, and
  // _finishDisconnect() then neither lifts the new tunnel's firewall nor reports "disconnected"
  // over the new attempt.
  ++_epoch;
  // The move empties _tunnel at once, which cuts the old tunnel's events off. A QCoro task runs up
  // to its first suspension when called, so _teardowns is already raised, if there is anything to
  // wait for, by the time _bringUp() looks at it.
  if (_tunnel) startDetached(_tearDown(std::move(_tunnel)), QStringLiteral("tearDown"), kSource);
  auto tunnel = std::make_unique<Tunnel>();
  tunnel->id = ++_nextId;
  tunnel->fullTunnel = !request.splitRouting;
  const QString target =
      QStringLiteral("%1:%2 over %3")
          .arg(request.server)
          .arg(request.port)
          .arg(request.protocol == TunnelProtocol::ssl ? QStringLiteral("SSL VPN")
                                                       : QStringLiteral("WireGuard"));
  tunnel->clientDns = request.dnsServers;
  // A block left by a lost tunnel gives way to this attempt: at once when it needs none or must
  // look the server's name up, else when its own is in place.
  if (_platform.firewall().blocking() && (!tunnel->fullTunnel || !request.serverAddress)) _lift();
  tunnel->request = std::move(request);
  const quint64 id = tunnel->id;
  _tunnel = std::move(tunnel);
  _lastError.clear();
  if (_state == TunnelState::connecting) log(QStringLiteral("tunnel attempt replaced: ") + target);
  _transition(TunnelState::connecting, QStringLiteral("connect to ") + target);
  startDetached(_bringUp(id), QStringLiteral("bringUp"), kSource);
  return QVariant();
}

QCoro::Task<void> TunnelStateMachine::_bringUp(quint64 id) {
  QPointer<TunnelStateMachine> self(this);
  // A tunnel taken down just now may still hold the interface's name.
  while (_teardowns > 0) {
    co_await qCoro(this, &TunnelStateMachine::teardownFinished);
    if (!self || !_current(id)) co_return;
  }
  // The reference stays good across the lookup because the Tunnel is on the heap and the id is
  // checked again after the wait.
  const ConnectRequest& request = _current(id)->request;
  const bool ssl = request.protocol == TunnelProtocol::ssl;
  IpAddress endpoint;
  if (request.serverAddress) {
    endpoint = *request.serverAddress;
  } else {
    const QString host = request.server;
    const QList<IpAddress> found = co_await _platform.lookUp(host);
    if (!self || !_current(id)) co_return;
    // IPv4 first: it is what every network of the last mile carries.
    for (const IpAddress& address : found) {
      if (address.isV4() || endpoint.isNull()) endpoint = address;
      if (endpoint.isV4()) break;
    }
    if (endpoint.isNull()) {
      _fail(ssl ? QStringLiteral("SSL_CONNECT_FAILED") : QStringLiteral("WG_ENDPOINT_UNRESOLVED"),
            QStringLiteral("the server name %1 has no address").arg(host));
      co_return;
    }
  }
  Tunnel* tunnel = _current(id);
  tunnel->endpoint = endpoint;
  try {
    // The firewall comes after the lookup, which needs DNS outside the tunnel, and before the
    // backend starts, so that a full tunnel has no unblocked moment while it connects. An attempt
    // that cannot get its block ends here.
    _guard(*tunnel);
  } catch (const ChannelError& error) {
    _fail(error.code(), error.message().value_or(QString()));
    co_return;
  }
  tunnel->backend = _platform.createBackend(request.protocol);
  TunnelBackend* backend = tunnel->backend.get();
  // Queued: a backend may report from within start(), and the handlers may end it.
  connect(
      backend, &TunnelBackend::interfaceReady, this,
      [this, id](const TunnelInterface& interface) {
        if (!_current(id) || verdict(_state, TunnelCommand::interfaceReady) != Verdict::run) return;
        startDetached(_configure(id, interface), QStringLiteral("configure"), kSource);
      },
      Qt::QueuedConnection);
  connect(
      backend, &TunnelBackend::established, this,
      [this, id] { _onEvent(id, TunnelCommand::established); }, Qt::QueuedConnection);
  connect(
      backend, &TunnelBackend::stalled, this, [this, id] { _onEvent(id, TunnelCommand::stalled); },
      Qt::QueuedConnection);
  connect(
      backend, &TunnelBackend::recovered, this,
      [this, id] { _onEvent(id, TunnelCommand::recovered); }, Qt::QueuedConnection);
  connect(
      backend, &TunnelBackend::failed, this,
      [this, id](const QString& code, const QString& message) {
        _onEvent(id, TunnelCommand::failed, code, message);
      },
      Qt::QueuedConnection);
  connect(
      backend, &TunnelBackend::lost, this,
      [this, id](const QString& code, const QString& message) {
        _onEvent(id, TunnelCommand::lost, code, message);
      },
      Qt::QueuedConnection);
  log(QStringLiteral("starting the tunnel to %1").arg(endpointText(endpoint, request.port)));
  // Last on purpose: the handlers are connected by now, so nothing the backend reports from
  // start() onwards is missed.
  backend->start(request, endpoint, _platform.mark());
}

// The interface exists: address, routes, rules and DNS for it. The tunnel counts as connected
// once this is done and the backend says traffic flows, whichever comes last.
QCoro::Task<void> TunnelStateMachine::_configure(quint64 id, TunnelInterface interface) {
  QPointer<TunnelStateMachine> self(this);
  Tunnel* tunnel = _current(id);
  // An interface reported a second time is ignored, since the network for this tunnel has already
  // been created.
  if (!tunnel || tunnel->network) co_return;
  tunnel->interface = interface;
  tunnel->network = _platform.createNetwork();
  connect(tunnel->network.get(), &TunnelNetwork::changed, this,
          [this, id] { _onEvent(id, TunnelCommand::networkChanged); });
  TunnelNetwork::Plan plan;
  plan.routes = tunnel->request.routes;
  appendNew(plan.routes, interface.routes);
  tunnel->pushedDns = interface.dnsServers;
  plan.dnsServers = _dnsServers(*tunnel);
  plan.domains = interface.domains;
  plan.fullTunnel = tunnel->fullTunnel;
  plan.bypass = tunnel->bypass;
  const QString setupCode = tunnel->request.protocol == TunnelProtocol::ssl
                                ? QStringLiteral("SSL_SETUP_FAILED")
                                : QStringLiteral("WG_SETUP_FAILED");
  // The error is kept until Busy is released and the id is checked again. Acting on it at once
  // could fail a newer tunnel for something that went wrong on the one it replaced.
  std::optional<ChannelError> failure;
  {
    Busy busy(this, tunnel);
    try {
      co_await tunnel->network->bringUp(interface, plan, setupCode);
    } catch (const ChannelError& error) {
      failure = error;
    }
  }
  if (!self || !_current(id)) co_return;
  if (failure) {
    _fail(failure->code(), failure->message().value_or(QString()));
    co_return;
  }
  tunnel->networkUp = true;
  try {
    // The first _guard() ran before the server had pushed its DNS servers; without this second one
    // the firewall would refuse queries to them.
    _guard(*tunnel);  // now with the tunnel's DNS servers
  } catch (const ChannelError& error) {
    _fail(error.code(), error.message().value_or(QString()));
    co_return;
  }
  log(QStringLiteral("tunnel %1 configured: %2 routes, %3")
          .arg(interface.name)
          .arg(plan.routes.size())
          .arg(plan.fullTunnel ? QStringLiteral("all traffic") : QStringLiteral("split routing")));
  // The backend may have reported traffic while bringUp() was suspended; _onEvent() then only set
  // the flag, and the transition is made here.
  if (tunnel->established) _transition(TunnelState::connected, QStringLiteral("traffic flows"));
}

// Handles the events that need no waiting. Events of an earlier tunnel, or ones that mean nothing
// in the current state, end at the first check.
void TunnelStateMachine::_onEvent(quint64 id, TunnelCommand command, const QString& code,
                                  const QString& message) {
  Tunnel* tunnel = _current(id);
  if (!tunnel || verdict(_state, command) != Verdict::run) return;
  switch (command) {
    case TunnelCommand::established:
      tunnel->established = true;
      if (tunnel->networkUp) _transition(TunnelState::connected, QStringLiteral("traffic flows"));
      break;
    case TunnelCommand::stalled:
      _transition(TunnelState::reconnecting, QStringLiteral("nothing comes back from the server"));
      break;
    case TunnelCommand::recovered:
      _transition(TunnelState::connected, QStringLiteral("traffic flows again"));
      break;
    case TunnelCommand::networkChanged:
      // The backend is told in each state that lets this event through, also while connecting or
      // already reconnecting. A firewall error is only logged here, so the tunnel gets its chance
      // to recover.
      if (tunnel->backend) tunnel->backend->networkChanged();
      try {
        _guard(*tunnel);  // the local networks may be others now
      } catch (const ChannelError& error) {
        log(QStringLiteral("the firewall could not follow the network: ") + error.text());
      }
      // From here the recovered event is what leads back to "connected".
      if (_state == TunnelState::connected)
        _transition(TunnelState::reconnecting, QStringLiteral("the network changed"));
      break;
    case TunnelCommand::lost:
    case TunnelCommand::failed:
      _fail(code, message);
      break;
    default:
      break;
  }
}

// Ends the current tunnel with an error. Whether the block stays has to be decided first, because
// _tunnel is empty once it has been handed to _tearDown().
void TunnelStateMachine::_fail(const QString& code, const QString& message) {
  // A full tunnel that was up and is lost keeps blocking (fail closed); an attempt that never got
  // up, or a split tunnel, leaves the network as it was.
  const bool keepBlock =
      _tunnel && _tunnel->established && _tunnel->fullTunnel && _platform.firewall().blocking();
  if (keepBlock) {
    _lastError = QStringLiteral(
                     "TUNNEL_LOST_BLOCKED: the tunnel was lost (%1: %2); traffic outside it is "
                     "blocked until you connect again or disconnect")
                     .arg(code, message);
  } else {
    _lastError = code + QStringLiteral(": ") + message;
    if (_platform.firewall().blocking()) _lift();
  }
  log(QStringLiteral("tunnel failed: ") + _lastError);
  if (_tunnel) startDetached(_tearDown(std::move(_tunnel)), QStringLiteral("tearDown"), kSource);
  _transition(TunnelState::error, code);
}

QVariant TunnelStateMachine::_disconnect() {
  // Connect, another disconnect and shutdown() each raise the number, so _finishDisconnect() can
  // tell that it was overtaken.
  const quint64 epoch = ++_epoch;
  if (_state == TunnelState::disconnected && !_tunnel) return QVariant();
  _transition(TunnelState::disconnecting, QStringLiteral("disconnect"));
  startDetached(_finishDisconnect(epoch, std::move(_tunnel)), QStringLiteral("disconnect"),
                kSource);
  return QVariant();
}

QCoro::Task<void> TunnelStateMachine::_finishDisconnect(quint64 epoch,
                                                        std::unique_ptr<Tunnel> tunnel) {
  QPointer<TunnelStateMachine> self(this);
  // From the event loop, so that "disconnecting" is seen even when nothing is up to take down.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (!self) co_return;
  if (tunnel) co_await _tearDown(std::move(tunnel));
  if (!self || epoch != _epoch) co_return;
  // Lifts whatever block is there, including one kept after a lost tunnel: disconnecting is how
  // the user gets the open network back.
  _lift();
  _transition(TunnelState::disconnected, QStringLiteral("tunnel removed"));
}

// Owns the tunnel until it is gone, so it can run beside a newer one.
QCoro::Task<void> TunnelStateMachine::_tearDown(std::unique_ptr<Tunnel> tunnel) {
  QPointer<TunnelStateMachine> self(this);
  ++_teardowns;
  // tunnelIdle() belongs to the machine and not to one tunnel, so the count is checked again after
  // each wake-up.
  while (tunnel->busy > 0) {
    co_await qCoro(this, &TunnelStateMachine::tunnelIdle);
    if (!self) co_return;
  }
  const QString name = tunnel->interface ? tunnel->interface->name : QString();
  // Routing and DNS first, so that nothing more is sent into a tunnel that is going away.
  if (tunnel->network) co_await tunnel->network->tearDown();
  if (tunnel->backend) co_await tunnel->backend->stop();
  if (!self) co_return;
  if (!name.isEmpty()) log(QStringLiteral("tunnel %1 removed").arg(name));
  // Lowered before the signal, so that a waiter woken by it sees the new count.
  --_teardowns;
  emit teardownFinished();
}

// Unlike _disconnect() it can be awaited to the end. It also waits for tear-downs that earlier
// calls started detached, and lifts the firewall only after them.
QCoro::Task<void> TunnelStateMachine::shutdown() {
  QPointer<TunnelStateMachine> self(this);
  ++_epoch;
  if (_tunnel) co_await _tearDown(std::move(_tunnel));
  while (self && _teardowns > 0) co_await qCoro(this, &TunnelStateMachine::teardownFinished);
  if (!self) co_return;
  _lift();
  _transition(TunnelState::disconnected, QStringLiteral("the service stops"));
}

// For the start of the engine: a block that is still in place without a tunnel is shown as an
// error, so the user learns why nothing gets out. It does nothing when no block is found.
void TunnelStateMachine::resume() {
  if (!_platform.firewall().blocking() || _tunnel) return;
  _lastError = QStringLiteral(
      "TUNNEL_LOST_BLOCKED: the VPN engine was restarted while all traffic was to go through the "
      "tunnel; traffic outside it is blocked until you connect again or disconnect");
  _transition(TunnelState::error, QStringLiteral("a block an earlier run left"));
}

QList<IpAddress> TunnelStateMachine::_dnsServers(const Tunnel& tunnel) {
  // The server's own first, then the client's list (the service's servers, then the fallbacks).
  QList<IpAddress> servers = tunnel.pushedDns;
  appendNew(servers, tunnel.clientDns);
  return servers;
}

// Brings the firewall in line with the tunnel: a split tunnel has none, a full one gets a complete
// new policy built from its current fields. Callers therefore change the fields first. It throws
// ChannelError when the block cannot be put in place.
void TunnelStateMachine::_guard(const Tunnel& tunnel) {
  TunnelFirewall& firewall = _platform.firewall();
  if (!tunnel.fullTunnel) {
    if (firewall.blocking()) _lift();
    return;
  }
  TunnelFirewall::Policy policy;
  policy.interfaceName = _platform.interfaceName();
  policy.mark = _platform.mark();
  policy.endpoint = tunnel.endpoint;
  policy.port = tunnel.request.port;
  policy.tcp = tunnel.request.protocol == TunnelProtocol::ssl;
  policy.allowLocalNetworks = _allowLocalNetworks;
  policy.bypass = tunnel.bypass;
  policy.dnsServers = _dnsServers(tunnel);
  firewall.block(policy);
}

void TunnelStateMachine::_lift() {
  _platform.firewall().lift();
}

QVariant TunnelStateMachine::_setLeakProtection(LeakProtectionRequest request) {
  _allowLocalNetworks = request.allowLocalNetworks;
  // A block in place for a tunnel follows at once; the next one takes it anyway.
  if (_tunnel && _tunnel->fullTunnel && _platform.firewall().blocking()) _guard(*_tunnel);
  return QVariant();
}

QCoro::Task<QVariant> TunnelStateMachine::_applyNetworkConfig(NetworkConfigRequest request) {
  _require(TunnelCommand::applyNetworkConfig);
  Tunnel* tunnel = _tunnel.get();
  if (!tunnel->network) throw notConnected();
  const quint64 id = tunnel->id;
  // Held across the co_await: a disconnect or a new connect in the meantime moves the tunnel into
  // _tearDown(), which then waits, so the pointer is still good afterwards. _current() decides
  // whether the firewall is still this tunnel's to set.
  Busy busy(this, tunnel);
  tunnel->clientDns = request.dnsServers;
  co_await tunnel->network->applyConfig(_dnsServers(*tunnel), request.routes, request.mtu);
  if (_current(id)) _guard(*tunnel);
  co_return QVariant();
}

QCoro::Task<QVariant> TunnelStateMachine::_setFullTunnel(bool on) {
  _require(on ? TunnelCommand::applyDefaultRoute : TunnelCommand::removeDefaultRoute);
  Tunnel* tunnel = _tunnel.get();
  if (!tunnel->network) throw notConnected();
  const quint64 id = tunnel->id;
  Busy busy(this, tunnel);
  co_await tunnel->network->setFullTunnel(on);
  // Only set once the routes have changed; if that throws, the flag and the firewall stay as they
  // were.
  tunnel->fullTunnel = on;
  if (_current(id)) _guard(*tunnel);
  co_return QVariant();
}

QCoro::Task<QVariant> TunnelStateMachine::_applyBypass(BypassRequest request) {
  QPointer<TunnelStateMachine> self(this);
  _require(TunnelCommand::applyBypassRoutes);
  // The list belongs to this tunnel: what the lookups finish after it ended goes nowhere.
  const quint64 id = _tunnel->id;
  // Collected in a local list, so one name without an address rejects the whole request and leaves
  // the tunnel's earlier bypass list in force.
  QList<IpPrefix> blocks = request.blocks;
  for (const QString& host : std::as_const(request.hostNames)) {
    const QList<IpAddress> found = co_await _platform.lookUp(host);
    if (!self) throw notConnected();
    if (!_current(id)) {
      log(QStringLiteral("dropped a bypass list: its tunnel ended while its names were looked up"));
      throw ChannelError(QStringLiteral("NOT_CONNECTED"),
                         QStringLiteral("the tunnel these routes were for has ended"));
    }
    if (found.isEmpty())
      throw ChannelError(QStringLiteral("BYPASS_UNRESOLVED"),
                         QStringLiteral("the host name %1 has no address").arg(host));
    for (const IpAddress& address : found) blocks.append(IpPrefix::host(address));
  }
  Tunnel* tunnel = _current(id);
  tunnel->bypass = blocks;
  // A list stored before _configure() builds its plan goes in with that plan.
  if (tunnel->networkUp) {
    Busy busy(this, tunnel);
    co_await tunnel->network->setBypass(blocks);
  }
  if (_current(id) && tunnel->fullTunnel && _platform.firewall().blocking()) _guard(*tunnel);
  co_return QVariant();
}

QVariant TunnelStateMachine::_statistics() const {
  QVariantMap map{{QStringLiteral("state"), state()}};
  const Tunnel* tunnel = _tunnel.get();
  // Until the interface exists the answer holds nothing but the state.
  if (!tunnel || !tunnel->interface || !tunnel->backend) return map;
  const TunnelInterface& interface = *tunnel->interface;
  const TunnelCounters counters = tunnel->backend->counters();
  QStringList addresses;
  for (const IpPrefix& address : interface.addresses) addresses.append(address.toString());
  // A time of 0 means "not yet" and becomes null. Units differ: the backend's two times are in
  // seconds, connectedSince is in milliseconds.
  const auto timeOrNull = [](qint64 value) { return value > 0 ? QVariant(value) : QVariant(); };
  map.insert(QStringLiteral("interface"), interface.name);
  map.insert(QStringLiteral("address"), addresses.isEmpty() ? QVariant() : addresses.first());
  map.insert(QStringLiteral("addresses"), addresses);
  map.insert(QStringLiteral("endpoint"), endpointText(tunnel->endpoint, tunnel->request.port));
  map.insert(QStringLiteral("transport"),
             counters.transport.isEmpty() ? interface.transport : counters.transport);
  map.insert(QStringLiteral("rxBytes"), qint64(counters.rxBytes));
  map.insert(QStringLiteral("txBytes"), qint64(counters.txBytes));
  map.insert(QStringLiteral("latestHandshake"), timeOrNull(counters.latestHandshake));
  map.insert(QStringLiteral("lastReceived"), timeOrNull(counters.lastReceived));
  map.insert(QStringLiteral("connectedSince"), timeOrNull(tunnel->connectedSince));
  return map;
}
