/*
 * Answers the engine's method calls from memory, with no tunnel behind them. Each call goes
 * through handle(), which records and traces it, waits as the knobs say, then holds it, fails it
 * or passes it to dispatch(). Connect and disconnect return at once and reach their final state
 * later through a timer. Every state change ends in setState(), which tells the listeners, and a
 * generation counter shared by the timers and the direct changes lets a newer transition cancel an
 * older one.
 */
#include "engine/simulated_engine.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <cmath>

#include "core/log/diagnostic_log.h"

namespace {

ChannelError invalidArgument(const QString& what) {
  return ChannelError(QStringLiteral("INVALID_ARGUMENT"), what);
}

bool isText(const QVariant& v) {
  return v.typeId() == QMetaType::QString;
}
bool isInteger(const QVariant& v) {
  return v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong ||
         v.typeId() == QMetaType::UInt || v.typeId() == QMetaType::ULongLong;
}
bool isBool(const QVariant& v) {
  return v.typeId() == QMetaType::Bool;
}
bool isTextList(const QVariant& v) {
  return v.typeId() == QMetaType::QStringList;
}

// An empty text is written as it is, so the trace still shows that none was given.
QJsonValue traceValue(const QString& key, const QVariant& value) {
  // The log's rule decides what is secret, so the trace and the log mask the same members.
  if (diagnostic_log::isSensitiveName(key) && !value.toString().isEmpty())
    return QStringLiteral("******");
  return QJsonValue::fromVariant(value);
}

// The made-up byte count of one direction after `elapsedMs` of tunnel and `answers` questions:
// the sum of a rate that swings between 40 % and 160 % of its mean (received and sent out of
// step), so it only ever grows, plus one packet per question.
qint64 simulatedBytes(qint64 elapsedMs, bool received, qint64 answers) {
  constexpr double kPi = 3.14159265358979323846;
  const double meanPerSecond = received ? 96.0 * 1024 : 12.0 * 1024;
  const double periodSeconds = received ? 17.0 : 11.0;
  const double packet = received ? 1400.0 : 120.0;
  const double seconds = static_cast<double>(elapsedMs) / 1000.0;
  const double omega = 2 * kPi / periodSeconds;
  // The integral of 0.6 * sin(omega * t) from 0 to now, in seconds of mean traffic. Received,
  // after 8.5 s (half of the 17 s period), it is 1.2 / 0.3696 = 3.25, so the count stands at 11.75
  // s worth of the mean rate, about 1.15 million bytes, before the packets per question. After a
  // full period it is back at 0 and the mean holds exactly.
  const double swell = 0.6 * (1 - std::cos(omega * seconds)) / omega;
  return static_cast<qint64>(meanPerSecond * (seconds + swell) +
                             packet * static_cast<double>(answers));
}

}  // namespace

SimulatedEngine::SimulatedEngine(QString tracePath, QObject* parent)
    : Engine(parent), _tracePath(std::move(tracePath)) {}

// doConnect() compares a call's keys with this list as a whole, so order counts as well as names.
// A new key also needs its type settled there: whatever that loop doesn't name has to be text.
const QStringList& SimulatedEngine::connectKeys() {
  static const QStringList keys = {"server",           "port",
                                   "protocol",         "username",
                                   "password",         "serverPublicKey",
                                   "clientPrivateKey", "clientIpAddress",
                                   "dnsServers",       "doh",
                                   "dnsFallback",      "dnsStrategy",
                                   "sessionCookie",    "routes",
                                   "splitRouting"};
  return keys;
}

QStringList SimulatedEngine::methodsCalled() const {
  QStringList methods;
  for (const Call& call : _calls) methods.append(call.method);
  return methods;
}

// The parameters are taken by value because the coroutine can outlive the caller's variables. The
// call is recorded, traced and announced before the first wait, so calls() also lists those that
// hang or fail later.
QCoro::Task<QVariant> SimulatedEngine::handle(QString method, std::optional<ChannelMap> args) {
  QPointer<SimulatedEngine> self(this);
  _calls.append({method, args});
  trace(method, args);
  emit callReceived(method);

  // A method's own delay replaces the general one and isn't added to it: with callDelayMs 50 and
  // 200 for "connect", connect waits 200 ms. An entry of 0 exempts a method.
  const int delay = knobs.methodDelayMs.value(method, knobs.callDelayMs);
  if (delay > 0) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(delay));
    // The engine may have been destroyed during the sleep; past this point its members are read
    // again, so the call has to end here with an error.
    if (!self)
      throw ChannelError(QStringLiteral("ENGINE_GONE"), QStringLiteral("the VPN engine stopped"));
  }
  if (knobs.hangingMethods.contains(method)) {
    for (;;) {
      // Each release wakes every held call, so one meant for another method sends this one back to
      // waiting. A released call answers with no value and never reaches dispatch(): a held
      // connect changes no state.
      const QString released = co_await qCoro(this, &SimulatedEngine::hangsReleased);
      if (released.isEmpty() || released == method) break;
    }
    co_return QVariant();
  }
  // Looked up after the delay, so an error set while the call waits still counts. The method
  // itself doesn't run then, and the state stays as it was.
  const auto error = knobs.methodErrors.constFind(method);
  if (error != knobs.methodErrors.constEnd()) throw *error;
  co_return dispatch(method, args);
}

QVariant SimulatedEngine::dispatch(const QString& method, const std::optional<ChannelMap>& args) {
  if (method == QLatin1String("getStatus")) {
    return knobs.statusAnswer.isValid() ? knobs.statusAnswer : QVariant(_state);
  }
  // Without an error the answer is an invalid QVariant, no value, and not an empty text.
  if (method == QLatin1String("getLastError")) {
    return _lastError.isEmpty() ? QVariant() : QVariant(_lastError);
  }
  if (method == QLatin1String("isElevated")) return knobs.elevationAnswer;
  if (method == QLatin1String("getStatistics")) return doGetStatistics();
  if (method == QLatin1String("connect")) return doConnect(args);
  if (method == QLatin1String("disconnect")) return doDisconnect();
  if (method == QLatin1String("applyNetworkConfig")) return doApplyNetworkConfig(args);
  if (method == QLatin1String("setLeakProtection")) return doSetLeakProtection(args);
  if (method == QLatin1String("applyDefaultRoute")) {
    _defaultRoute = true;
    return QVariant();
  }
  if (method == QLatin1String("removeDefaultRoute")) {
    _defaultRoute = false;
    return QVariant();
  }
  // The key list must match exactly, so an extra key is refused too. The new routes replace the
  // earlier ones.
  if (method == QLatin1String("applyBypassRoutes")) {
    if (!args || args->keys() != QStringList{QStringLiteral("routes")} ||
        !isTextList(args->value(QStringLiteral("routes")))) {
      throw invalidArgument(QStringLiteral("applyBypassRoutes needs routes"));
    }
    _bypassRoutes = args->value(QStringLiteral("routes")).toStringList();
    return QVariant();
  }
  throw ChannelError(QStringLiteral("NOT_IMPLEMENTED"),
                     QStringLiteral("method not implemented: ") + method);
}

// Checks everything before it changes anything: a refused call leaves the current state, last
// error and stored map alone. An accepted one answers right after "connecting"; the outcome comes
// later as a state change.
QVariant SimulatedEngine::doConnect(const std::optional<ChannelMap>& args) {
  if (!args) throw invalidArgument(QStringLiteral("connect needs its parameter map"));
  if (args->keys() != connectKeys()) {
    throw invalidArgument(QStringLiteral("connect map keys differ: ") + args->keys().join(','));
  }
  for (const QString& key : connectKeys()) {
    const QVariant v = args->value(key);
    bool ok = true;
    if (key == QLatin1String("port")) {
      ok = isInteger(v);
    } else if (key == QLatin1String("splitRouting")) {
      ok = isBool(v);
    } else if (key == QLatin1String("dnsServers") || key == QLatin1String("doh") ||
               key == QLatin1String("dnsFallback") || key == QLatin1String("routes")) {
      ok = isTextList(v);
    } else {
      ok = isText(v);
    }
    if (!ok) throw invalidArgument(QStringLiteral("connect map value of the wrong type: ") + key);
  }
  const QString protocol = args->value(QStringLiteral("protocol")).toString();
  if (protocol != QLatin1String("ssl") && protocol != QLatin1String("wireguard")) {
    throw invalidArgument(QStringLiteral("unknown protocol: ") + protocol);
  }
  _lastConnectMap = *args;
  // The default route has to be applied anew after each connect, whereas bypass routes and network
  // configuration carry over from before.
  _defaultRoute = false;
  _blocking = false;  // the new tunnel takes over from a block
  _lastError.clear();
  setState(QStringLiteral("connecting"));
  switch (knobs.connectOutcome) {
    case ConnectOutcome::connects:
      scheduleState(knobs.connectDelayMs, QStringLiteral("connected"), QString());
      break;
    case ConnectOutcome::endsInError:
      scheduleState(knobs.connectDelayMs, QStringLiteral("error"), knobs.lastErrorText);
      break;
    // The error text is passed here as well, so getLastError can explain a connect that ended
    // without the "error" state.
    case ConnectOutcome::endsDisconnected:
      scheduleState(knobs.connectDelayMs, QStringLiteral("disconnected"), knobs.lastErrorText);
      break;
    case ConnectOutcome::staysConnecting:
      break;
  }
  return QVariant();
}

// Raising the generation first stops a connect still in its delay from turning "connected"
// afterwards. A block is lifted even when the state is already "disconnected". A second call while
// disconnecting starts the delay again without a new signal, and the last error is kept.
QVariant SimulatedEngine::doDisconnect() {
  ++_generation;
  _blocking = false;
  if (_state == QLatin1String("disconnected")) return QVariant();
  setState(QStringLiteral("disconnecting"));
  _defaultRoute = false;
  scheduleState(knobs.disconnectDelayMs, QStringLiteral("disconnected"), QString());
  return QVariant();
}

QVariant SimulatedEngine::doApplyNetworkConfig(const std::optional<ChannelMap>& args) {
  if (!args || args->keys() != QStringList{"dnsServers", "routes", "mtu"} ||
      !isTextList(args->value(QStringLiteral("dnsServers"))) ||
      !isTextList(args->value(QStringLiteral("routes"))) ||
      !isInteger(args->value(QStringLiteral("mtu")))) {
    throw invalidArgument(QStringLiteral("applyNetworkConfig needs dnsServers, routes and mtu"));
  }
  _networkConfig = *args;
  return QVariant();
}

// The wish is only recorded for allowLan(); it has no effect on blocking().
QVariant SimulatedEngine::doSetLeakProtection(const std::optional<ChannelMap>& args) {
  if (!args || args->keys() != QStringList{QStringLiteral("allowLan")} ||
      !isBool(args->value(QStringLiteral("allowLan")))) {
    throw invalidArgument(QStringLiteral("setLeakProtection needs allowLan"));
  }
  _allowLan = args->value(QStringLiteral("allowLan")).toBool();
  return QVariant();
}

// Nothing flows through a simulated tunnel; the figures only give a demo's screens some life:
// traffic since the connect at a made-up rate that swells and ebbs (so the rates shown move) and
// grows with every question too, a WireGuard handshake renewed every two minutes as a real peer
// does, the address and endpoint of the connect. The transport says "simulated", so that no
// reader takes the figures for a tunnel's.
QVariant SimulatedEngine::doGetStatistics() {
  QVariantMap statistics{{QStringLiteral("state"), _state}};
  // Outside "connected" the state is the whole answer, and the question isn't counted.
  if (_state != QLatin1String("connected")) return statistics;
  ++_statisticsAnswers;
  // Elapsed time comes from the timer started in setState(), while connectedSince and the
  // handshake use the wall clock.
  const qint64 elapsedMs = _connectedClock.isValid() ? _connectedClock.elapsed() : 0;
  const qint64 nowSeconds = QDateTime::currentSecsSinceEpoch();
  const QString server = _lastConnectMap.value(QStringLiteral("server")).toString();
  const int port = _lastConnectMap.value(QStringLiteral("port")).toInt();
  // An IPv6 address needs brackets to keep its colons apart from the port's: 2001:db8::1 with port
  // 51820 gives [2001:db8::1]:51820.
  const QString host = server.contains(QLatin1Char(':')) ? u'[' + server + u']' : server;
  const bool wireguard =
      _lastConnectMap.value(QStringLiteral("protocol")).toString() == QLatin1String("wireguard");
  QString address = _lastConnectMap.value(QStringLiteral("clientIpAddress")).toString();
  // An SSL-VPN gateway hands the address out; the simulated one has a pool of one.
  if (address.isEmpty() && !wireguard) address = QStringLiteral("10.77.0.10/32");
  constexpr qint64 kRekeySeconds = 120;
  statistics.insert(QStringLiteral("interface"), QStringLiteral("sim0"));
  // The key stays in the map with a null value when there is no address.
  statistics.insert(QStringLiteral("address"),
                    address.isEmpty() ? QVariant::fromValue(nullptr) : QVariant(address));
  statistics.insert(QStringLiteral("addresses"),
                    address.isEmpty() ? QStringList() : QStringList{address});
  statistics.insert(QStringLiteral("endpoint"), host + u':' + QString::number(port));
  statistics.insert(QStringLiteral("transport"), QStringLiteral("simulated"));
  statistics.insert(QStringLiteral("rxBytes"), simulatedBytes(elapsedMs, true, _statisticsAnswers));
  statistics.insert(QStringLiteral("txBytes"),
                    simulatedBytes(elapsedMs, false, _statisticsAnswers));
  const qint64 connectedSeconds = _connectedSinceMs / 1000;
  // Integer division rounds down to the last full two minutes: connected at second 1000 and asked
  // at 1250, 250 / 120 = 2, so the handshake is at 1240.
  statistics.insert(QStringLiteral("latestHandshake"),
                    wireguard ? QVariant(connectedSeconds + (nowSeconds - connectedSeconds) /
                                                                kRekeySeconds * kRekeySeconds)
                              : QVariant::fromValue(nullptr));
  statistics.insert(QStringLiteral("lastReceived"), nowSeconds);
  statistics.insert(QStringLiteral("connectedSince"), _connectedSinceMs);
  return statistics;
}

// Drops any scheduled transition, which would otherwise overwrite the forced state. An empty
// lastError leaves the earlier one standing.
void SimulatedEngine::forceState(const QString& state, const QString& lastError) {
  ++_generation;
  if (!lastError.isEmpty()) _lastError = lastError;
  setState(state);
}

void SimulatedEngine::loseTunnel(const QString& cause) {
  const QString split = QStringLiteral("splitRouting");
  // Before any connect the map is empty, and the loss then counts as one without a full tunnel.
  // The block is set ahead of the state change, so listeners to the signal already see it.
  const bool fullTunnel = _lastConnectMap.contains(split) && !_lastConnectMap.value(split).toBool();
  _blocking = fullTunnel;
  forceState(QStringLiteral("error"),
             fullTunnel ? QStringLiteral("TUNNEL_LOST_BLOCKED: ") + cause : cause);
}

void SimulatedEngine::releaseHangs(const QString& method) {
  emit hangsReleased(method);
}

// Setting the current state again is silent and doesn't restart the clock. The counters are reset
// before the signal, so a listener that asks for statistics at once gets those of the new
// connection.
void SimulatedEngine::setState(const QString& state) {
  if (_state == state) return;
  _state = state;
  if (state == QLatin1String("connected")) {
    _statisticsAnswers = 0;
    _connectedClock.start();
    _connectedSinceMs = QDateTime::currentMSecsSinceEpoch();
  }
  emit stateChanged(state);
}

// Each schedule takes a new generation, and a timer acts only if its own is still current. If a
// connect took 5, a disconnect raises it to 6 and schedules with 7; the timer holding 5 then does
// nothing. With the engine as context object, a timer doesn't fire after its destruction. The
// error is stored before the state, so listeners can read it.
void SimulatedEngine::scheduleState(int delayMs, const QString& state, const QString& lastError) {
  const quint64 generation = ++_generation;
  QTimer::singleShot(delayMs, this, [this, generation, state, lastError] {
    if (generation != _generation) return;
    if (!lastError.isEmpty()) _lastError = lastError;
    setState(state);
  });
}

// Appends one compact JSON object per line and closes the file again after each call. QJsonObject
// sorts its keys, so the line doesn't show the order in which arguments came. A file that can't be
// opened is passed over, so tracing never fails a call.
void SimulatedEngine::trace(const QString& method, const std::optional<ChannelMap>& args) const {
  if (_tracePath.isEmpty()) return;
  QJsonObject line;
  line.insert(QStringLiteral("time"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
  line.insert(QStringLiteral("method"), method);
  if (args) {
    QJsonObject jsonArgs;
    for (const auto& [key, value] : args->entries()) jsonArgs.insert(key, traceValue(key, value));
    line.insert(QStringLiteral("args"), jsonArgs);
  }
  QFile file(_tracePath);
  if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
  }
}
