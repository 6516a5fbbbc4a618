// Connecting, disconnecting, following the engine's status, and split routing.
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>

#include "core/api/api_exception.h"
#include "core/api/http_client_error.h"
#include "core/common/async.h"
#include "core/common/cancel_token.h"
#include "core/common/errors.h"
#include "core/i18n/app_strings.h"
#include "core/log/diagnostic_log.h"
#include "core/services/channel.h"
#include "core/state/app_controller.h"

namespace {

// Carries a connection from the user's request to a settled status. connect() makes a plan, checks
// the rights, takes the busy turn, fetches config and routes, asks the engine, waits for a final
// status and closes the turn. Engine events arrive beside it through _onStatus() and update the
// status, the watchdog and the heartbeat. Taking the turn anew, as disconnect() and the watchdog
// do, cancels the token of the earlier holder, so code resuming from a wait tests its token or a
// QPointer before it goes on using the controller. Split routing changes go to a connected engine
// at once.
const QString kSource = QStringLiteral("AppController");
const QString kCodecMarker = QStringLiteral("Missing extension byte");
// The engine's report of a full tunnel lost while its firewall keeps everything else out.
const QString kBlockedCode = QStringLiteral("TUNNEL_LOST_BLOCKED");

// A prefix test, so details after the code do not matter: "TUNNEL_LOST_BLOCKED: x" matches. No
// report counts as no block.
bool reportsBlock(const std::optional<QString>& report) {
  return report && report->startsWith(kBlockedCode);
}

QString listText(const QStringList& items) {
  return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Ends the wait of _waitForTerminalStatus(). An error is final too, so the wait does not sit out
// its time after a failure.
bool isFinal(VpnStatus status) {
  return status == VpnStatus::connected || status == VpnStatus::error ||
         status == VpnStatus::disconnected;
}

bool isInBetween(VpnStatus status) {
  return status == VpnStatus::connecting || status == VpnStatus::disconnecting;
}

// Two kinds of failure only mean that an engine's answer could not be decoded: they are logged
// with the given line and passed over. Any other failure is raised again.
void passOverCodecIssue(const std::exception_ptr& error, const QString& decodeLine,
                        const QString& codecLine) {
  // A null pointer stands for a call that succeeded, and std::rethrow_exception() must not be
  // given one.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const FormatError& e) {
    logDiagnostic(decodeLine + e.toString(), kSource);
  } catch (const ChannelError& e) {
    // A channel error without the marker is a real refusal by the engine. It leaves this function
    // and, during an attempt, ends up in the catch block of connect().
    if (!e.text().contains(kCodecMarker)) throw;
    logDiagnostic(codecLine + e.text(), kSource);
  }
}

}  // namespace

QString AppController::engineFailureText(const QString& report) const {
  return AppStrings::forLocale(_locale).engineFailureText(report);
}

// Sorts the failure by rethrowing it, so the pointer must not be null. Each branch puts the
// general sentence in front; a type without its own branch falls to errorText().
QString AppController::connectFailureText(const std::exception_ptr& error) const {
  const QString failure = text("err_connect_failed");
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return failure + QStringLiteral(": ") + e.message();
  } catch (const TimeoutError&) {
    return failure + QStringLiteral(": ") + text("err_connect_engine_timeout");
  } catch (const ChannelError& e) {
    // The marker means an undecodable answer, whose raw text would tell the user nothing. Other
    // channel errors carry the engine's report, which is translated instead.
    if (e.text().contains(kCodecMarker)) {
      return failure + QStringLiteral(": ") + text("err_connect_engine_codec");
    }
    return failure + QStringLiteral(": ") + engineFailureText(e.text());
  } catch (const FormatError& e) {
    return failure + QStringLiteral(": ") + text("err_connect_reply_codec") + QStringLiteral(": ") +
           e.message();
  } catch (const CertificateError&) {
    return failure + QStringLiteral(": ") + text("err_certificate");
  } catch (const HttpClientError&) {
    return failure + QStringLiteral(": ") + text("err_server_unreadable");
  } catch (...) {
    return failure + QStringLiteral(": ") + errorText(error);
  }
}

QCoro::Task<void> AppController::connect() {
  // A second request during a running operation is dropped silently; the operation under way keeps
  // its turn and its error text.
  if (busy()) co_return;
  // The attempt's turn starts before the controller is busy, so that a disconnect or a sign-in
  // during the rights check cancels it as well.
  const CancelToken attempt = _setActivity(Activity::idle);
  // The plan holds copies of the node and the protocol, so a selection changed while the attempt
  // waits does not alter what the engine is asked for.
  std::optional<ConnectPlan> plan = _planConnect();
  if (!plan) co_return;
  if (!co_await _checkConnectRights(attempt)) co_return;
  if (!co_await _beginAttempt(attempt)) co_return;

  // Kept outside the try block because C++ allows no co_await inside a catch handler, and
  // _endAttempt() has to wait for the engine.
  std::exception_ptr failed;
  // Once the engine took the connect, a failure later in the attempt may leave a tunnel up that
  // nobody owns: it is taken down before the failure is told.
  bool engineTookConnect = false;
  try {
    // A failed request in this step or in the route download is logged there and the attempt goes
    // on with less; failures of the engine steps further down are what normally reach the catch
    // block.
    co_await _fetchAttemptNetworkConfig(attempt, plan->node);
    if (attempt.cancelled()) co_return;
    co_await _downloadAttemptRouteTable(attempt);
    if (attempt.cancelled()) co_return;
    plan->connectNode = _buildConnectNode(plan->node, plan->protocol);
    // Armed after the fetch and the download, so that a slow server does not use up the time meant
    // for the engine.
    _armConnectWatchdog();
    co_await _askEngineToConnect(attempt, *plan);
    if (attempt.cancelled()) co_return;
    // Reached also when the engine's answer could not be decoded, since the tunnel may be rising
    // then as well. A refusal or a timeout throws before this line and leaves the flag false.
    engineTookConnect = true;
    co_await _settleAttempt(attempt, *plan);
  } catch (...) {
    failed = std::current_exception();
  }
  // Whoever cancelled the attempt owns the turn now and ends it; closing it here would disturb the
  // new holder.
  if (attempt.cancelled()) co_return;
  co_await _endAttempt(attempt, failed, engineTookConnect);
}

// Makes the checks that need no waiting. A refusal sets the error, tells the listeners and returns
// nothing, before the activity or the status has changed to connecting.
std::optional<AppController::ConnectPlan> AppController::_planConnect() {
  const QString failure = text("err_connect_failed") + QStringLiteral(": ");
  const auto refuse = [this](const QString& problem) {
    _setLastError(problem);
    notifyListeners();
    return std::nullopt;
  };
  const QList<LiNode> nodes = availableNodes();
  if (!selectedNode() && nodes.isEmpty()) return refuse(text("err_no_node"));
  // Without a selection the first available node is taken. The third field, connectNode, stays
  // blank until connect() fills it after the downloads.
  ConnectPlan plan{selectedNode() ? *selectedNode() : nodes.first(), VpnProtocol::autoSelect, {}};
  if (plan.node.url.trimmed().isEmpty()) return refuse(failure + text("err_node_address_empty"));
  // The node's own protocol wins, then the user's choice, then ssl. A wireguard node stays
  // wireguard although ssl is selected; a node on autoSelect with the user on autoSelect as well
  // ends up with ssl.
  plan.protocol = plan.node.protocol;
  if (plan.protocol == VpnProtocol::autoSelect) plan.protocol = selectedProtocol();
  if (plan.protocol == VpnProtocol::autoSelect) plan.protocol = VpnProtocol::ssl;
  const std::optional<UserConfig>& userConfig = _session.userConfig();
  // WireGuard cannot run without the user's private key and address, so their absence is told here
  // rather than after the downloads.
  if (plan.protocol == VpnProtocol::wireguard &&
      (!userConfig || !userConfig->wireguard || userConfig->wireguard->privateKey.isEmpty() ||
       userConfig->wireguard->ipAddress.isEmpty())) {
    return refuse(failure + text("err_wireguard_config_missing"));
  }
  return plan;
}

// Returns true when the engine confirms the rights. A plain "no" and a failed check both refuse
// the attempt, with different sentences, and leave the status as it was.
QCoro::Task<bool> AppController::_checkConnectRights(CancelToken attempt) {
  bool elevated = false;
  std::exception_ptr checkError;
  try {
    elevated = co_await vpnService->isElevated();
  } catch (...) {
    checkError = std::current_exception();
  }
  // Nothing of the controller is touched before this: it may be gone.
  if (attempt.cancelled()) co_return false;
  if (elevated && !checkError) co_return true;
  const QString failure = text("err_connect_failed") + QStringLiteral(": ");
  _setLastError(checkError ? failure + text("err_rights_check_failed") + QStringLiteral(": ") +
                                 errorText(checkError)
                           : failure + text("err_run_elevated"));
  notifyListeners();
  co_return false;
}

QCoro::Task<bool> AppController::_beginAttempt(CancelToken attempt) {
  // While the engine blocks everything outside the lost tunnel, the lookup cannot tell whether
  // there is a network: it is not asked.
  const bool blocked = trafficBlocked();
  // Handing over the existing token keeps this the same turn: the attempt becomes busy without
  // cancelling itself.
  _setActivity(Activity::connecting, attempt);
  _setLastError(std::nullopt);
  _setStatus(VpnStatus::connecting);
  _routing.setDownloadProgress(0.0);
  notifyListeners();

  bool offline = false;
  try {
    // Offline: no usable answer, or the lookup failing at the socket or running out of time.
    // Other failures of the probe do not stop the attempt.
    if (!blocked) offline = !_probeFoundNetwork(co_await networkProbe(timing.probeLimit));
  } catch (const TimeoutError&) {
    offline = true;
  } catch (const SocketError&) {
    offline = true;
  } catch (...) {
  }
  if (attempt.cancelled()) co_return false;
  if (!offline) co_return true;
  // The turn is closed here because connect() returns at once on false and never gets to
  // _endAttempt().
  _endTurn(attempt);
  _setStatus(VpnStatus::disconnected);
  _setLastError(text("err_network_unavailable"));
  notifyListeners();
  co_return false;
}

// The token and the node are taken by value, as a coroutine's reference parameters could dangle
// once it has been suspended.
QCoro::Task<void> AppController::_fetchAttemptNetworkConfig(CancelToken attempt, LiNode node) {
  // Read before the wait for the fallback config, which would otherwise hold an empty node list.
  const QList<LiNode> nodesBefore = availableNodes();
  std::exception_ptr configError;
  try {
    const QString bearer = _session.token();
    const NetworkConfig fetched = co_await repository->fetchNetworkConfig(bearer);
    // An answer that comes after cancellation is thrown away, so it cannot overwrite the config of
    // a later attempt.
    if (attempt.cancelled()) co_return;
    _connection.setNetworkConfig(fetched);
  } catch (...) {
    configError = std::current_exception();
  }
  if (attempt.cancelled() || !configError) co_return;
  log(QStringLiteral("fetchNetworkConfig failed, fallback to minimal config: ") +
      errorText(configError));
  // The fallback has the node's DNS servers and the known nodes, but no routes, MTU or route table
  // address. Routes can still follow if the user config or the service info names a table.
  _connection.setNetworkConfig(
      NetworkConfig{node.dnsServers, {}, nodesBefore, std::nullopt, std::nullopt});
}

std::optional<QString> AppController::_routeTableUrl() const {
  // The first source that is present decides, even when it is empty.
  const std::optional<UserConfig>& userConfig = _session.userConfig();
  // An empty forced address is therefore a way to switch the download off:
  // _downloadAttemptRouteTable() returns on it, even if the later sources name a table.
  if (userConfig && userConfig->forcedRouteTableUrl) return userConfig->forcedRouteTableUrl;
  if (liInfo() && liInfo()->routeTableUrl) return liInfo()->routeTableUrl;
  if (networkConfig()) return networkConfig()->routeTableUrl;
  return std::nullopt;
}

QCoro::Task<void> AppController::_downloadAttemptRouteTable(CancelToken attempt) {
  const std::optional<QString> routeTableUrl = _routeTableUrl();
  if (!routeTableUrl || routeTableUrl->isEmpty()) co_return;
  std::exception_ptr downloadError;
  QStringList downloaded;
  try {
    // Progress may be reported after the attempt was cancelled or the controller has gone. The
    // token is captured by value and tested before anything is reached through this.
    BackendRepository::ProgressCallback onProgress = [this, attempt](double fraction) {
      if (attempt.cancelled()) return;
      _routing.setDownloadProgress(fraction);
      notifyListeners();
    };
    const QString bearer = _session.token();
    downloaded = co_await repository->downloadRouteTable(bearer, onProgress, *routeTableUrl);
  } catch (...) {
    downloadError = std::current_exception();
  }
  if (attempt.cancelled()) co_return;
  if (downloadError) {
    log(QStringLiteral("downloadRouteTable failed, continue without routes: ") +
        errorText(downloadError));
    co_return;
  }
  // Relies on _fetchAttemptNetworkConfig() having run first, since it stores a config on success
  // and on failure alike. Moving the download ahead of it would leave nothing to dereference.
  const NetworkConfig& before = *networkConfig();
  // The table replaces the routes instead of adding to them: 3 routes in the config and 200
  // downloaded give 200. The other settings are carried over, and the table's address is dropped.
  _connection.setNetworkConfig(
      NetworkConfig{before.dnsServers, downloaded, before.nodes, before.mtu, std::nullopt});
}

QCoro::Task<void> AppController::_askEngineToConnect(CancelToken attempt, ConnectPlan plan) {
  const QStringList routes = networkConfig() ? networkConfig()->routes : QStringList();
  VpnConnectOptions options{_session.password(), plan.protocol, routes, splitRoutingEnabled(),
                            username()};
  // Goes before the connect call, so the engine knows the rule for the local network when it
  // raises the tunnel. If this throws, no connect is sent.
  co_await _sendLeakProtection();
  if (attempt.cancelled()) co_return;

  std::exception_ptr callError;
  bool answered = false;
  try {
    answered = co_await withTimeout(vpnService->connect(plan.connectNode, options),
                                    timing.connectCallLimit);
  } catch (...) {
    callError = std::current_exception();
  }
  if (attempt.cancelled()) co_return;
  // No exception and no answer means that the time limit ran out. It is turned into an exception
  // so that it takes the same way as the engine's own failures.
  if (!callError && !answered) {
    // The call goes on in the background: stop it before it can raise a tunnel nobody waits for.
    vpnService->abandonConnect();
    callError = std::make_exception_ptr(TimeoutError(QStringLiteral("VPN connect timeout")));
  }
  // An answer that merely fails to decode does not end the attempt: the status decides.
  passOverCodecIssue(callError,
                     QStringLiteral("platform connect response decode failed, continue waiting "
                                    "status: "),
                     QStringLiteral("platform connect codec issue, continue waiting status: "));
}

// Deals with the three final statuses, so the else branch is the connected one. Error also stands
// for a wait that ran out of time.
QCoro::Task<void> AppController::_settleAttempt(CancelToken attempt, ConnectPlan plan) {
  const VpnStatus outcome = co_await _waitForTerminalStatus(attempt);
  if (attempt.cancelled()) co_return;
  if (outcome == VpnStatus::error || outcome == VpnStatus::disconnected) {
    co_await _takeEngineFailure(attempt, outcome);
  } else {
    co_await _applyConnectedTunnel(attempt, std::move(plan));
  }
}

QCoro::Task<void> AppController::_takeEngineFailure(CancelToken attempt, VpnStatus outcome) {
  // If this query throws, connect() catches it and, as the engine had taken the connect,
  // _endAttempt() disconnects.
  const std::optional<QString> engineError = co_await vpnService->getLastError();
  if (attempt.cancelled()) co_return;
  // The block counts only together with the error status; after a plain disconnect the same report
  // is shown as an ordinary failure.
  if (outcome == VpnStatus::error && reportsBlock(engineError)) {
    // Up and lost again already: the block stays until the user chooses.
    _showTrafficBlocked(*engineError);
    co_return;
  }
  const QString failure = text("err_connect_failed");
  _setLastError(engineError ? failure + QStringLiteral(": ") + engineFailureText(*engineError)
                            : failure);
  // Runs before the reset because a held status can settle matters. A held "disconnected" replaces
  // "connecting" and the reset returns at once; with nothing held, the reset tells the engine to
  // disconnect and shows an error.
  _releaseHeldStatus();
  co_await _resetStuckConnectingState();
}

QCoro::Task<void> AppController::_applyConnectedTunnel(CancelToken attempt, ConnectPlan plan) {
  // Refers to the plan in the coroutine's own frame, so it stays valid across the waits below.
  const LiNode& node = plan.connectNode;
  // Makes the node in use the selected one, including the user's WireGuard values. A selection
  // made during the attempt is overwritten.
  _connection.selectNode(node);
  _connection.selectProtocol(plan.protocol);
  const NetworkConfig effective =
      _buildEffectiveNetworkConfig(plan.protocol, node, networkConfig().value_or(NetworkConfig{}));
  log(QStringLiteral("applyNetworkConfig: protocol=") + vpnProtocolText(plan.protocol) +
      QStringLiteral(" dnsServers=") + listText(effective.dnsServers) + QStringLiteral(" routes=") +
      QString::number(effective.routes.size()) + QStringLiteral("条 mtu=") +
      (effective.mtu ? QString::number(*effective.mtu) : QStringLiteral("null")) +
      QStringLiteral(" splitRoutingEnabled=") +
      (splitRoutingEnabled() ? QStringLiteral("true") : QStringLiteral("false")) +
      QStringLiteral(" nodeDns=") + listText(node.dnsServers) + QStringLiteral(" nodeDoh=") +
      listText(node.doh));
  std::exception_ptr applyError;
  try {
    co_await vpnService->applyNetworkConfig(effective);
  } catch (...) {
    applyError = std::current_exception();
  }
  if (attempt.cancelled()) co_return;
  passOverCodecIssue(applyError,
                     QStringLiteral("applyNetworkConfig response decode failed, continue: "),
                     QStringLiteral("applyNetworkConfig codec issue, continue: "));
  co_await _applyBypassRoutes();
  if (attempt.cancelled()) co_return;
  // With split routing on, the default route is left out, so traffic without a route of its own
  // stays outside the tunnel. setSplitRoutingEnabled() adds or removes it later on a live tunnel.
  if (!splitRoutingEnabled()) co_await _applyAttemptDefaultRoute(attempt);
}

QCoro::Task<void> AppController::_applyAttemptDefaultRoute(CancelToken attempt) {
  std::exception_ptr routeError;
  try {
    co_await vpnService->applyDefaultRoute();
  } catch (...) {
    routeError = std::current_exception();
  }
  if (attempt.cancelled()) co_return;
  if (!routeError) {
    log(QStringLiteral("applyDefaultRoute: default routes added"));
    co_return;
  }
  // Sorts the failure by type: a channel error is logged and the tunnel kept, while any other type
  // escapes to connect(), which then has the tunnel taken down.
  try {
    std::rethrow_exception(routeError);
  } catch (const ChannelError& e) {
    log(QStringLiteral("applyDefaultRoute failed: ") + e.toString());
  }
}

QCoro::Task<void> AppController::_endAttempt(CancelToken attempt, std::exception_ptr failed,
                                             bool engineTookConnect) {
  if (failed && engineTookConnect) {
    log(QStringLiteral("the attempt failed after the engine connected: disconnecting: ") +
        errorText(failed));
    // A failed or late disconnect is swallowed, so that the user gets to see the failure that
    // ended the attempt and not this one.
    try {
      co_await withTimeout(vpnService->disconnect(), timing.disconnectLimit);
    } catch (...) {
    }
    if (attempt.cancelled()) co_return;
  }
  if (failed) {
    _setLastError(connectFailureText(failed));
    _releaseHeldStatus();
    co_await _resetStuckConnectingState();
    if (attempt.cancelled()) co_return;
  }
  // Comes after the last wait, so the controller stays busy until the engine has been dealt with
  // and no new attempt can start in between.
  _cancelConnectWatchdog();
  _endTurn(attempt);
  notifyListeners();
}

// Puts the user's own WireGuard address and key into the node; a blank value keeps the node's. An
// own address with an empty key gives that address with the node's key. Other protocols get the
// node unchanged.
LiNode AppController::_buildConnectNode(const LiNode& node, VpnProtocol protocol) const {
  const std::optional<UserConfig>& userConfig = _session.userConfig();
  if (protocol != VpnProtocol::wireguard || !userConfig || !userConfig->wireguard) return node;
  const WireGuardUserConfig& own = *userConfig->wireguard;
  return node.copyWith(own.ipAddress.isEmpty() ? node.clientIpAddress : own.ipAddress,
                       own.privateKey.isEmpty() ? node.clientPrivateKey : own.privateKey);
}

NetworkConfig AppController::_buildEffectiveNetworkConfig(VpnProtocol protocol, const LiNode& node,
                                                          const NetworkConfig& config) {
  Q_UNUSED(protocol);
  // The config's DNS list wins as a whole and is not merged with the node's. If both are empty,
  // just the two public resolvers remain.
  const QStringList& source = config.dnsServers.isEmpty() ? node.dnsServers : config.dnsServers;
  // The service's own resolvers first: only they know its internal names. The public ones come
  // after, as fallbacks.
  QStringList dns;
  for (const QString& server :
       source + QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1")}) {
    // Keeps the first occurrence and thereby the order: A, B, A becomes A, B, followed by the
    // public ones not already listed.
    if (!dns.contains(server)) dns.append(server);
  }
  return NetworkConfig{dns, config.routes, config.nodes, config.mtu, config.routeTableUrl};
}

// Used by connect() and by _applyEngineStatus() for in-between statuses. The timer callback cannot
// wait, so the recovery runs as a detached task.
void AppController::_armConnectWatchdog() {
  _connection.armWatchdog(timing.watchdog, this, [this] {
    startDetached(_onWatchdogFired(), QStringLiteral("connectWatchdog"), kSource);
  });
}

QCoro::Task<void> AppController::_onWatchdogFired() {
  // An in-between status can arm the watchdog outside any operation; with no turn to take back,
  // nothing is done.
  if (!busy()) co_return;
  // The watchdog takes the turn from the operation it gives up, which is cancelled; the controller
  // stays busy until the engine has been told to stop.
  const CancelToken turn = _setActivity(activity());
  _releaseHeldStatus();
  // An error already told is more exact than "no status in time" and is kept.
  if (!_lastError)
    _setLastError(text("err_connect_failed") + QStringLiteral(": ") +
                  text("err_connect_status_timeout"));
  co_await _resetStuckConnectingState();
  // Cancelled also when the controller has gone.
  if (turn.cancelled() || !_holdsTurn(turn)) co_return;
  // Also turns a "disconnected" that was held and has just been released into an error, so that a
  // timed-out attempt does not look like a normal end. A tunnel that came up meanwhile keeps its
  // status.
  if (isInBetween(status()) || status() == VpnStatus::disconnected) _setStatus(VpnStatus::error);
  // Needed even though the watchdog has fired: releasing a held in-between status arms it again.
  _cancelConnectWatchdog();
  _endTurn(turn);
  notifyListeners();
}

QCoro::Task<VpnStatus> AppController::_waitForTerminalStatus(CancelToken attempt) {
  // A final status the engine pushes ends the wait at once; the poll is the backstop for an
  // engine that pushes nothing.
  auto pushed = std::make_shared<std::optional<VpnStatus>>();
  // Serves as the context object of the connection below. It dies with the coroutine on every way
  // out, which also ends the connection.
  const auto listener = std::make_unique<QObject>();
  QObject::connect(vpnService, &VpnService::statusChanged, listener.get(),
                   [pushed](VpnStatus status) {
                     if (isFinal(status)) *pushed = status;
                   });
  QElapsedTimer elapsed;
  elapsed.start();
  // Tested between rounds, so a round begun just before the limit still runs to its end.
  while (elapsed.elapsed() < timing.terminalWait.count()) {
    if (*pushed) co_return **pushed;
    const std::optional<VpnStatus> answer =
        co_await withTimeout(vpnService->getStatus(), timing.statusQueryLimit);
    if (attempt.cancelled()) co_return VpnStatus::error;
    // A query that ran out of time says nothing about the tunnel; it is read as "connecting" and
    // the polling goes on.
    const VpnStatus current = answer.value_or(VpnStatus::connecting);
    if (isFinal(current)) co_return current;
    // Looks again before waiting: a signal that came during the query is already over, and
    // nextSignal() would sit out the gap for it.
    if (*pushed) co_return **pushed;
    co_await nextSignal(vpnService, &VpnService::statusChanged, timing.statusQueryGap);
    if (attempt.cancelled()) co_return VpnStatus::error;
  }
  // No final status in time is reported as an error, and _takeEngineFailure() then asks the engine
  // for a reason.
  co_return VpnStatus::error;
}

// Brings a status left in between to an end: the engine is told to disconnect, and whether or not
// that works the status becomes an error. Settled statuses are left alone.
QCoro::Task<void> AppController::_resetStuckConnectingState() {
  if (!isInBetween(status())) co_return;
  QPointer<AppController> self(this);
  log(QStringLiteral("_resetStuckConnectingState: status=") + vpnStatusText(status()) +
      QStringLiteral(", forcing disconnect"));
  try {
    co_await withTimeout(vpnService->disconnect(), timing.disconnectLimit);
  } catch (...) {
  }
  if (!self) co_return;
  // Status events may have moved it on meanwhile.
  if (isInBetween(status())) _setStatus(VpnStatus::error);
}

QCoro::Task<void> AppController::disconnect() {
  QPointer<AppController> self(this);
  std::optional<CancelToken> turn;
  // During a connect the turn is taken over. With the controller idle there may still be a rights
  // check to cancel. Any other activity keeps its turn, and the engine is told all the same.
  if (activity() == Activity::connecting) {
    // Taken from the attempt (or the watchdog's recovery); the controller stays busy until the
    // engine has been told.
    turn = _setActivity(Activity::connecting);
    _cancelConnectWatchdog();
  } else if (activity() == Activity::idle) {
    _setActivity(Activity::idle);  // cancels an attempt still checking the rights
  }
  log(QStringLiteral("disconnect() called"));
  bool told = true;
  try {
    co_await withTimeout(vpnService->disconnect(), timing.disconnectLimit);
  } catch (...) {
    told = false;
    if (self)
      log(QStringLiteral("disconnect() error (ignored): ") + errorText(std::current_exception()));
  }
  // Without a turn taken from an attempt there is nothing to close, and the new status is left to
  // the engine's events. The same holds if another operation took the turn during the wait.
  if (!self || !turn || !_holdsTurn(*turn)) co_return;
  _endTurn(*turn);
  // The attempt's own "connecting" that the engine never confirmed: the engine was idle and has
  // been told to stay so, and sends no event for a state it keeps.
  if (told && status() == VpnStatus::connecting) _setStatus(VpnStatus::disconnected);
  notifyListeners();
}

QCoro::Task<void> AppController::disconnectNow() {
  co_await disconnect();
}

void AppController::_onStatus(VpnStatus value) {
  // Counted before the holding check, so that a status which is merely held also makes an error
  // lookup under way outdated.
  const quint64 event = ++_statusEvents;
  if (_connection.holdPreAttemptStatus(value)) return;
  if (value == VpnStatus::error) {
    // An error needs the engine's report first, to tell a blocked tunnel from a plain failure, and
    // that takes a wait. Other statuses are applied at once.
    startDetached(_applyEngineError(event), QStringLiteral("engine error"), kSource);
    return;
  }
  _applyEngineStatus(value);
}

QCoro::Task<void> AppController::_applyEngineError(quint64 event) {
  QPointer<AppController> self(this);
  std::optional<QString> report;
  try {
    // An engine that cannot tell in time shows a plain error.
    if (auto answer = co_await withTimeout(vpnService->getLastError(), timing.statusQueryLimit))
      report = std::move(*answer);
  } catch (...) {
  }
  // Drops the error if a newer status came during the lookup. For an error that was event 7, a
  // "connected" arriving as event 8 makes the numbers differ, and the old error must not cover it.
  if (!self || _disposed || event != _statusEvents) co_return;
  if (reportsBlock(report)) {
    _showTrafficBlocked(*report);
  } else {
    _connection.setEngineBlocks(false);
  }
  // Runs for a block too: it leaves the block flag alone for an error, stops the watchdog and
  // tells the listeners.
  _applyEngineStatus(VpnStatus::error);
}

void AppController::_showTrafficBlocked(const QString& report) {
  // The engine's words stay in the log; the screens show a sentence of their own.
  if (!_connection.engineBlocks())
    log(QStringLiteral("tunnel lost, traffic outside it blocked: ") + report);
  _connection.setEngineBlocks(true);
  _connection.takeHeldStatus();  // from before the attempt: stale now
  _setStatus(VpnStatus::error);
}

void AppController::_releaseHeldStatus() {
  if (const std::optional<VpnStatus> held = _connection.takeHeldStatus()) _applyEngineStatus(*held);
}

void AppController::_applyEngineStatus(VpnStatus value) {
  // Any status but an error shows that the engine has moved on from the lost tunnel. For an error
  // the flag stays, as _applyEngineError() has set it just before.
  if (value != VpnStatus::error) _connection.setEngineBlocks(false);
  _setStatus(value);
  // The engine must leave an in-between status within the watchdog's time; a settled status ends
  // that supervision.
  if (isInBetween(value)) {
    _armConnectWatchdog();
  } else {
    _cancelConnectWatchdog();
  }
  if (value == VpnStatus::connected) _onConnected();
  if (value == VpnStatus::disconnected) _onDisconnected();
  notifyListeners();
}

// Failures counted on an earlier tunnel must not weigh on the new one, so the count is cleared
// before the heartbeat starts.
void AppController::_onConnected() {
  _upkeep.resetHeartbeatFailures();
  _startHeartbeat();
}

void AppController::_onDisconnected() {
  _upkeep.resetHeartbeatFailures();
  _stopHeartbeat();
}

// Takes effect with the next connect, as a running attempt follows its plan. With no selection,
// _planConnect() falls back to the first available node.
void AppController::selectNode(std::optional<LiNode> node) {
  _connection.selectNode(std::move(node));
  notifyListeners();
}

void AppController::selectProtocol(VpnProtocol protocol) {
  _connection.selectProtocol(protocol);
  notifyListeners();
}

QList<VpnProtocol> AppController::availableProtocolsForNode() const {
  return _connection.availableProtocols(liInfo());
}

QStringList AppController::readAvailableProtocols() const {
  QStringList names;
  for (VpnProtocol protocol : availableProtocolsForNode()) names.append(vpnProtocolName(protocol));
  return names;
}

void AppController::startConnect() {
  startDetached(connect(), QStringLiteral("connect"), kSource);
}

void AppController::startDisconnect() {
  startDetached(disconnect(), QStringLiteral("disconnect"), kSource);
}

// Returns the sentence to show when the target is refused, and nothing on success. A refused
// target changes nothing, so neither listeners nor engine are told.
std::optional<QString> AppController::addSplitRoute(const QString& target, const QString& name) {
  switch (_routing.add(target, name)) {
    case RoutingPart::AddResult::invalid:
      return text("err_split_invalid");
    case RoutingPart::AddResult::duplicate:
      return text("err_split_duplicate");
    case RoutingPart::AddResult::added:
      break;
  }
  notifyListeners();
  _startBypassUpdate();
  return std::nullopt;
}

void AppController::removeSplitRoute(const QString& target) {
  const bool removed = _routing.remove(target);
  notifyListeners();
  if (removed) _startBypassUpdate();
}

// Flattens the result for the interface: an empty string means the route was added.
QString AppController::addSplitRouteFromUi(const QString& target, const QString& name) {
  return addSplitRoute(target, name).value_or(QString());
}

void AppController::_startBypassUpdate() {
  // Without a tunnel nothing needs sending, since _applyConnectedTunnel() sends the complete list
  // after the next connect.
  if (status() != VpnStatus::connected) return;
  startDetached(_applyBypassRoutes(), QStringLiteral("applyBypassRoutes"), kSource);
}

// The engine learns of the custom rules through their own channel call; an engine without it
// still works, so a channel error is only logged.
QCoro::Task<void> AppController::_applyBypassRoutes() {
  QPointer<AppController> self(this);
  // The whole list is sent rather than the change, so a removed rule is conveyed by its absence.
  // The copy is not affected by edits made during the wait.
  const QStringList targets = _routing.targets();
  try {
    co_await vpnService->applyBypassRoutes(targets);
  } catch (const ChannelError& e) {
    if (self) log(QStringLiteral("applyBypassRoutes failed: ") + e.toString());
  }
}

QCoro::Task<void> AppController::_sendLeakProtection() {
  QPointer<AppController> self(this);
  // Read once, so that the log line below names the value that was sent even if the setting
  // changes meanwhile.
  const bool allowLan = allowLocalNetwork();
  bool answered = false;
  try {
    answered =
        co_await withTimeout(vpnService->setLeakProtection(allowLan), timing.connectCallLimit);
  } catch (const ChannelError& e) {
    // Older and other engines do not know the call; the tunnel comes up as they make it.
    if (e.code() != QLatin1String("NOT_IMPLEMENTED")) throw;
    if (self)
      log(QStringLiteral("setLeakProtection not supported, connecting without it: ") +
          e.toString());
    // Returning normally lets the attempt go on to the connect call.
    co_return;
  }
  if (!self) co_return;
  // Silence is not taken for an engine that lacks the call: the attempt ends here, before a tunnel
  // is raised with the rule unconfirmed.
  if (!answered) throw TimeoutError(QStringLiteral("VPN setLeakProtection timeout"));
  log(QStringLiteral("setLeakProtection: allowLan=") +
      (allowLan ? QStringLiteral("true") : QStringLiteral("false")));
}

// The value applies in memory first, so a failed save is logged and the choice still holds for
// this run. The engine gets it from _sendLeakProtection() at the next connect.
QCoro::Task<void> AppController::setAllowLocalNetwork(bool value) {
  QPointer<AppController> self(this);
  _routing.setAllowLocalNetwork(value);
  notifyListeners();
  try {
    co_await _preferences->write(storage_keys::allowLocalNetwork, value);
  } catch (...) {
    if (self)
      log(QStringLiteral("saveAllowLocalNetwork failed: ") + errorText(std::current_exception()));
  }
}

void AppController::startSetAllowLocalNetwork(bool value) {
  startDetached(setAllowLocalNetwork(value), QStringLiteral("setAllowLocalNetwork"), kSource);
}

QCoro::Task<void> AppController::setSplitRoutingEnabled(bool value) {
  QPointer<AppController> self(this);
  // Compared before the new value is stored; afterwards the two would be equal.
  const bool changedValue = value != splitRoutingEnabled();
  _routing.setEnabled(value);
  notifyListeners();
  try {
    co_await _preferences->write(storage_keys::splitRoutingEnabled, value);
  } catch (...) {
    if (self) log(QStringLiteral("saveSplitToggle failed: ") + errorText(std::current_exception()));
  }
  // The status is read after the save, so a tunnel that rose or fell meanwhile is judged as it is
  // now. Setting the same value again is saved but leaves the routes alone.
  if (!self || !changedValue || status() != VpnStatus::connected) co_return;
  if (!value) {
    log(QStringLiteral("setSplitRoutingEnabled: split OFF, adding default route"));
    try {
      // A failure here or in the removal below is logged and the setting is not turned back; the
      // next connect applies it again.
      co_await vpnService->applyDefaultRoute();
      if (self) log(QStringLiteral("applyDefaultRoute: OK"));
    } catch (...) {
      if (self)
        log(QStringLiteral("applyDefaultRoute failed: ") + errorText(std::current_exception()));
    }
  } else {
    log(QStringLiteral("setSplitRoutingEnabled: split ON, removing default route"));
    try {
      co_await vpnService->removeDefaultRoute();
    } catch (...) {
      if (self)
        log(QStringLiteral("removeDefaultRoute failed: ") + errorText(std::current_exception()));
    }
  }
}

void AppController::startSetSplitRoutingEnabled(bool value) {
  startDetached(setSplitRoutingEnabled(value), QStringLiteral("setSplitRoutingEnabled"), kSource);
}
