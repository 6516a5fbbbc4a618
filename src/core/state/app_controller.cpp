/*
 * Drives the application's state: loads the saved services and toggles, signs in, switches
 * services and follows the engine's status. The state itself sits in parts (session, connection,
 * upkeep, routing, diagnostics), whose signals are relayed as the controller's own. The
 * constructor starts two loads, and the one that finishes last leads to the connect at start. The
 * operations are coroutines that may outlive the controller, so they hold a QPointer to it and
 * check that after a wait before touching members. A sign-in holds an activity turn from
 * _setActivity to _endTurn, and busy() refuses a second one meanwhile.
 */
#include "core/state/app_controller.h"

#include "core/api/api_exception.h"
#include "core/api/http_client_error.h"
#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/common/ids.h"
#include "core/config/app_config.h"
#include "core/i18n/app_strings.h"
#include "core/log/diagnostic_log.h"
#include "core/services/ipv4_lookup.h"

namespace {
const QString kSource = QStringLiteral("AppController");
constexpr std::chrono::milliseconds kProbeLimit{5000};
// Bounds the wait for the old tunnel in switchService; when it runs out, the switch carries on.
constexpr std::chrono::milliseconds kSwitchDisconnectLimit{3000};

// For starting a call whose result nobody waits for.
QCoro::Task<void> withoutResult(QCoro::Task<bool> task) {
  // An exception of the task still passes through this await to whoever runs the wrapper; only the
  // bool is dropped.
  co_await std::move(task);
}

}  // namespace

AppController::AppController(BackendRepository* repository, VpnService* vpnService,
                             PreferencesStore* preferences, SecureStore* secureStore,
                             QObject* parent)
    : QObject(parent),
      vpnService(vpnService),
      repository(repository),
      _preferences(preferences),
      _secureStore(secureStore) {
  timing.heartbeatSecond = std::chrono::milliseconds(AppConfig::current().heartbeatSecondMs);
  // resolveServiceAddress asks this whether the network is usable; the default looks up the
  // configured probe host.
  networkProbe = [](std::chrono::milliseconds limit) {
    return lookupIpv4(AppConfig::current().probeHost, limit);
  };
  // Without a bridge there is no status to follow. The connection handle is kept so that dispose
  // can cut exactly this one.
  if (vpnService) {
    _statusSubscription =
        QObject::connect(vpnService, &VpnService::statusChanged, this, &AppController::_onStatus);
  }
  // Wired before the loads start, because a load may change a part and its signal would otherwise
  // go unheard.
  _forwardPartSignals();
  startDetached(_runLoad(true), QStringLiteral("loadServices"), kSource);
  startDetached(_runLoad(false), QStringLiteral("loadToggles"), kSource);
}

AppController::~AppController() {
  // Does nothing when dispose was already called.
  dispose();
}

void AppController::log(const QString& message) const {
  logDiagnostic(message, kSource);
}

// The returned token stands for the turn: the caller keeps it and gives it back to _endTurn.
// dispose drops it, since no work follows there.
CancelToken AppController::_setActivity(Activity value, const std::optional<CancelToken>& holder) {
  return _connection.begin(value, holder);
}

void AppController::_endTurn(const CancelToken& turn) {
  // Held statuses are let go only when the connection part accepts this token as ending the turn;
  // otherwise they stay held.
  if (_connection.end(turn)) _releaseHeldStatus();
}

void AppController::notifyListeners() {
  // A coroutine may still finish after dispose and come here.
  if (_disposed) return;
  emit changed();
}

// A binding re-runs only when its own value moved: a route download's progress ticks reach the
// progress bar, not every screen. Values that follow from others are told when one of theirs is.
void AppController::_forwardPartSignals() {
  // Connects signal to signal; the auto parameters let one helper serve parts of different
  // classes.
  const auto forward = [this](auto* part, auto partSignal, auto ownSignal) {
    QObject::connect(part, partSignal, this, ownSignal);
  };
  forward(&_session, &SessionPart::liUrlChanged, &AppController::liUrlChanged);
  forward(&_session, &SessionPart::usernameChanged, &AppController::usernameChanged);
  forward(&_session, &SessionPart::liInfoChanged, &AppController::liInfoChanged);
  forward(&_session, &SessionPart::userConfigChanged, &AppController::hasUserConfigChanged);
  forward(&_session, &SessionPart::loggedInChanged, &AppController::loggedInChanged);
  forward(&_session, &SessionPart::servicesChanged, &AppController::servicesChanged);
  forward(&_session, &SessionPart::pendingLiUrlChanged, &AppController::pendingLiUrlChanged);
  forward(&_connection, &ConnectionPart::activityChanged, &AppController::activityChanged);
  forward(&_connection, &ConnectionPart::busyChanged, &AppController::busyChanged);
  forward(&_connection, &ConnectionPart::statusChanged, &AppController::statusChanged);
  // The second signal fed by statusChanged, because the name follows from the status.
  forward(&_connection, &ConnectionPart::statusChanged, &AppController::statusNameChanged);
  forward(&_connection, &ConnectionPart::selectedNodeChanged, &AppController::selectedNodeChanged);
  forward(&_connection, &ConnectionPart::selectedProtocolChanged,
          &AppController::selectedProtocolChanged);
  forward(&_connection, &ConnectionPart::networkConfigChanged,
          &AppController::networkConfigChanged);

  // Values that follow from others: each is read again when one of its sources moved, and told
  // only when it moved itself.
  const auto derive = [this](auto read, auto same, auto ownSignal, auto... sources) {
    // The value last told. Each source gets its own copy of the update lambda, but they share this
    // one, so a change reported by two sources is emitted once. The first read happens here, so
    // the first signal needs a difference from the state at construction.
    auto shown = std::make_shared<decltype(read())>(read());
    const auto update = [this, read, same, ownSignal, shown] {
      auto now = read();
      if (same(*shown, now)) return;
      *shown = std::move(now);
      // The new value is already stored, so a listener that sets off another update is compared
      // against what it was just told.
      emit(this->*ownSignal)();
    };
    (QObject::connect(sources.first, sources.second, this, update), ...);
  };
  const auto equal = [](const auto& a, const auto& b) { return a == b; };
  derive([this] { return trafficBlocked(); }, equal, &AppController::trafficBlockedChanged,
         std::pair(&_connection, &ConnectionPart::statusChanged),
         std::pair(&_connection, &ConnectionPart::engineBlocksChanged));
  // The nodes come from the network configuration when it has any, else from the service.
  derive([this] { return availableNodes(); },
         [](const QList<LiNode>& a, const QList<LiNode>& b) { return sameNodes(a, b); },
         &AppController::availableNodesChanged,
         std::pair(&_connection, &ConnectionPart::networkConfigChanged),
         std::pair(&_session, &SessionPart::liInfoChanged));
  // The protocols depend on the chosen node as well as on where the nodes come from, hence three
  // sources. Without one of them, a change there would go untold until another source fired.
  derive([this] { return readAvailableProtocols(); }, equal,
         &AppController::availableProtocolsChanged,
         std::pair(&_connection, &ConnectionPart::networkConfigChanged),
         std::pair(&_connection, &ConnectionPart::selectedNodeChanged),
         std::pair(&_session, &SessionPart::liInfoChanged));
  forward(&_upkeep, &UpkeepPart::heartbeatFailuresChanged,
          &AppController::heartbeatFailuresChanged);
  forward(&_upkeep, &UpkeepPart::messagesChanged, &AppController::messagesChanged);
  forward(&_upkeep, &UpkeepPart::unreadMessagesChanged, &AppController::unreadMessagesChanged);
  forward(&_upkeep, &UpkeepPart::versionInfoChanged, &AppController::versionInfoChanged);
  forward(&_upkeep, &UpkeepPart::versionCheckStartedChanged,
          &AppController::versionCheckStartedChanged);
  forward(&_routing, &RoutingPart::splitRoutesChanged, &AppController::splitRoutesChanged);
  forward(&_routing, &RoutingPart::enabledChanged, &AppController::splitRoutingEnabledChanged);
  forward(&_routing, &RoutingPart::allowLocalNetworkChanged,
          &AppController::allowLocalNetworkChanged);
  forward(&_routing, &RoutingPart::downloadProgressChanged,
          &AppController::routeDownloadProgressChanged);
  forward(&_diagnostics, &DiagnosticsPart::uploadingChanged, &AppController::logUploadingChanged);
  forward(&_diagnostics, &DiagnosticsPart::uploadResultChanged,
          &AppController::logUploadResultChanged);
}

void AppController::_setLastError(std::optional<QString> value) {
  // An equal value emits nothing. login clears the error first, so the same failure twice in a row
  // is still told twice: text, none, text.
  if (_lastError == value) return;
  _lastError = std::move(value);
  if (!_disposed) emit lastErrorChanged();
}

// The field comes as a reference and its signal as a member pointer, so one body serves different
// toggles. After dispose the field is still set, but no signal goes out.
void AppController::_setToggle(bool& field, bool value, void (AppController::*changed)()) {
  if (field == value) return;
  field = value;
  if (!_disposed) emit(this->*changed)();
}

// Runs once for each of the two loads. The first to finish sets its flag and leaves at the
// loaded() check; the second passes it and goes on. A load that throws never sets its flag, so
// loadFinished is not emitted then.
QCoro::Task<void> AppController::_runLoad(bool loadServices) {
  QPointer<AppController> self(this);
  if (loadServices) {
    co_await _loadServices();
    if (!self) co_return;
    _servicesLoaded = true;
  } else {
    co_await _loadToggles();
    if (!self) co_return;
    _togglesLoaded = true;
  }
  if (!loaded()) co_return;
  // Both are in: the toggle and the sign-in it waits for.
  if (_autoSignedIn)
    startDetached(_connectAfterAutoSignIn(), QStringLiteral("connectAtStart"), kSource);
  // Does not wait for the connect, which runs detached.
  emit loadFinished();
}

QCoro::Task<void> AppController::_connectAfterAutoSignIn() {
  // The toggle must be on and the canConnectAtStart function must be set; it is called only below,
  // so that a refusal is logged while a missing function is not.
  if (!_connectAtStart || !canConnectAtStart) co_return;
  QPointer<AppController> self(this);
  if (!canConnectAtStart()) {
    log(QStringLiteral("connect at start skipped: the engine cannot connect now"));
    co_return;
  }
  if (!loggedIn()) co_return;
  // A tunnel the engine kept from before (or one on its way) stays as it is.
  std::optional<VpnStatus> engineStatus;
  try {
    // A query that fails or runs past its limit leaves engineStatus empty, and the decision then
    // rests on status() and busy().
    engineStatus = co_await withTimeout(vpnService->getStatus(), timing.statusQueryLimit);
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("connect at start: status query failed: ") +
        errorText(std::current_exception()));
  }
  if (!self) co_return;
  // An engine that answers connecting counts as a tunnel. One that answers error or disconnected
  // does not, unless the controller's own status is connected.
  const bool tunnelUp = (engineStatus && *engineStatus != VpnStatus::disconnected &&
                         *engineStatus != VpnStatus::error) ||
                        status() == VpnStatus::connected;
  // busy() is read after the wait, since the user may have started something during the query.
  if (busy() || tunnelUp) {
    log(QStringLiteral("connect at start skipped: a tunnel is up or on its way"));
    co_return;
  }
  // The node connect() picks: the one chosen in this run, else the service's first.
  log(QStringLiteral("connect at start: connecting"));
  co_await connect();
}

bool AppController::_probeFoundNetwork(const QList<QHostAddress>& addresses) {
  // Only the first address is looked at: an empty list or a null first entry means no network.
  return !addresses.isEmpty() && !addresses.first().isNull();
}

QString AppController::text(const char* key) const {
  // Looked up in the current locale at each call; the result is a finished text that no longer
  // depends on it.
  return AppStrings::forLocale(_locale)[QLatin1String(key)];
}

// Rethrows the stored exception so that the catch clauses can choose the wording by type. The
// message of an ApiException is shown as it came. The pointer must hold an exception, as
// std::rethrow_exception requires one.
QString AppController::signInFailureText(const std::exception_ptr& error) const {
  QString detail;
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    detail = e.message();
  } catch (const CertificateError&) {
    detail = text("err_certificate");
  } catch (const HttpClientError&) {
    // Qt's wording names internal addresses; the user gets ours.
    detail = text("err_server_unreadable");
  } catch (...) {
    detail = errorText(error);
  }
  return text("err_login_failed") + QStringLiteral(": ") + detail;
}

// Gives the text to show when the address cannot be used, and no value when it can. No value also
// comes back when the controller is gone, so a caller that outlives it cannot take that as a
// confirmed address.
QCoro::Task<std::optional<QString>> AppController::resolveServiceAddress(QString address) {
  QPointer<AppController> self(this);
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty()) co_return text("err_field_empty");
  bool networkUsable = false;
  try {
    networkUsable = _probeFoundNetwork(co_await networkProbe(kProbeLimit));
  } catch (...) {
    // A probe that throws counts the same as one that finds nothing.
    networkUsable = false;
  }
  if (!self) co_return std::nullopt;
  // Decided before the service is asked: the catch-all below would report a missing network as a
  // service not found.
  if (!networkUsable) co_return text("err_network_unavailable");

  std::optional<QString> result;
  try {
    const std::optional<LiInfo> info = co_await repository->fetchLiInfo(trimmed);
    if (!self) co_return std::nullopt;
    // A service that answers without any node is treated as not found, since there would be
    // nothing to connect to.
    if (!info || info->nodes.isEmpty()) result = text("err_service_not_found");
  } catch (const CertificateError&) {
    result = text("err_certificate");
  } catch (const ApiException& e) {
    // The message is the only hint to the cause: lower-case "disabled" or the Chinese word selects
    // err_service_disabled, anything else err_service_not_found.
    const bool disabled = e.message().contains(QLatin1String("disabled")) ||
                          e.message().contains(QStringLiteral("禁用"));
    result = text(disabled ? "err_service_disabled" : "err_service_not_found");
  } catch (...) {
    result = text("err_service_not_found");
  }
  co_return result;
}

// True only when the whole sign-in ran without an exception. A call made while busy returns false
// at once and leaves the last error alone, so false does not always come with a new error text.
QCoro::Task<bool> AppController::login(QString address, QString user, QString pass) {
  if (busy()) co_return false;
  QPointer<AppController> self(this);
  // Taken before the first wait, so that a second call made during the sign-in is turned away by
  // busy().
  const CancelToken turn = _setActivity(Activity::signingIn);
  _setLastError(std::nullopt);
  notifyListeners();
  // Spaces alone count as an empty address or user. The password is tested and sent untrimmed,
  // because spaces may belong to it.
  if (address.trimmed().isEmpty() || user.trimmed().isEmpty() || pass.isEmpty()) {
    _setLastError(text("err_field_empty"));
    _endTurn(turn);
    notifyListeners();
    co_return false;
  }
  const QString triedUrl = address.trimmed();
  const QString triedUser = user.trimmed();

  // Kept past the catch block, so that success and failure share the check of self and the end of
  // the turn.
  std::exception_ptr failure;
  try {
    co_await _signInAs(triedUrl, triedUser, pass, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;
  if (failure) {
    _setLastError(signInFailureText(failure));
    // A session in use keeps its own address, user and password; without one, the fields show
    // what was tried.
    if (!loggedIn()) _session.setIdentity(triedUrl, triedUser, pass);
  }
  // The turn ends after the error and the identity are set, so whoever reacts to its end reads the
  // final values.
  _endTurn(turn);
  notifyListeners();
  co_return !failure;
}

QCoro::Task<void> AppController::_signInAs(QString address, QString user, QString pass,
                                           bool freshChoices) {
  QPointer<AppController> self(this);
  // Nothing of the present session has been changed yet: when the service refuses, the exception
  // leaves here and the old session stays as it was.
  const LoginSession session = co_await repository->loginAndCreateSession(address, user, pass);
  if (!self) co_return;
  _session.setIdentity(address, user, pass);
  // Must come before _completeSignIn; run afterwards, it would clear choices just made for the new
  // service, such as a node selected automatically.
  if (freshChoices) resetConnectionChoices();
  co_await _completeSignIn(session);
}

QCoro::Task<void> AppController::_completeSignIn(LoginSession session) {
  QPointer<AppController> self(this);
  _applySession(session);
  // A failure in there is logged and not thrown, so the service is saved even when its network
  // configuration could not be read.
  co_await _loadPostLoginNetworkConfig();
  if (!self) co_return;
  co_await saveCurrentAsService();
}

void AppController::_applySession(const LoginSession& session) {
  _session.applySession(session);
  // Called here for the nodes of the service, and again once the network configuration is in, as
  // that may bring nodes of its own.
  _autoSelectSingleNode();
}

void AppController::_setIdentity(const QString& address, const QString& user, const QString& pass) {
  _session.setIdentity(address, user, pass);
}

void AppController::_setServices(QList<ServiceEntry> entries) {
  _session.setServices(std::move(entries));
}

QCoro::Task<void> AppController::saveCurrentAsService() {
  const std::optional<ServiceEntry> entry = _session.rememberCurrent();
  if (!entry) co_return;
  QPointer<AppController> self(this);
  // An empty password is not written, so one stored earlier for this entry is not overwritten.
  if (!_session.password().isEmpty()) {
    co_await _saveServicePassword(entry->id, _session.password());
    if (!self) co_return;
  }
  co_await _saveServices();
  if (!self) co_return;
  notifyListeners();
}

// A storage failure is only logged: the sign-in that led here stays valid, and the service list is
// still saved after it.
QCoro::Task<void> AppController::_saveServicePassword(QString id, QString value) {
  QPointer<AppController> self(this);
  try {
    co_await _secureStore->write(storage_keys::servicePassword(id), value);
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("saveServicePassword failed: ") + errorText(std::current_exception()));
  }
}

// No value stands for both nothing saved and a failed read. _tryAutoLogin and switchService treat
// the two alike, and an empty text as well.
QCoro::Task<std::optional<QString>> AppController::getSavedPassword(QString id) {
  QPointer<AppController> self(this);
  std::optional<QString> result;
  try {
    result = co_await _secureStore->read(storage_keys::servicePassword(id));
  } catch (...) {
    if (self)
      log(QStringLiteral("getSavedPassword failed: ") + errorText(std::current_exception()));
    result.reset();
  }
  co_return result;
}

QCoro::Task<void> AppController::_tryAutoLogin() {
  if (loggedIn()) co_return;
  const std::optional<ServiceEntry> found = _session.autoLoginEntry();
  if (!found) co_return;
  QPointer<AppController> self(this);
  // Refers to the copy in this coroutine's frame, so it stays valid across the waits even if the
  // service list changes.
  const ServiceEntry& entry = *found;
  // Left before beginAutoSignIn, so no endAutoSignIn is owed.
  if (entry.liUrl.isEmpty() || entry.username.isEmpty()) co_return;
  _session.beginAutoSignIn(entry);
  notifyListeners();
  const std::optional<QString> saved = co_await getSavedPassword(entry.id);
  if (!self) co_return;
  // Without a saved password there is nothing to try: the wizard asks for it.
  bool signedIn = false;
  if (saved && !saved->isEmpty()) {
    signedIn = co_await login(entry.liUrl, entry.username, *saved);
    if (!self) co_return;
  }
  // _runLoad reads this once both loads are in, to decide on the connect at start. It is false
  // when no password was saved or login failed.
  _autoSignedIn = signedIn;
  // Reached without a saved password too, so that the begin above is matched while the controller
  // lives.
  _session.endAutoSignIn(signedIn);
  notifyListeners();
}

// Drops what belongs to one service: connection choices, download progress, messages and routes.
// The session part is left alone, so callers set or clear the identity themselves.
void AppController::resetConnectionChoices() {
  _connection.resetChoices();
  _routing.setDownloadProgress(0.0);
  _upkeep.clearMessages();
  _routing.clear();
}

// Makes the entry the active one, takes the old tunnel down, then signs in with the password saved
// for it. When address, user or password is missing, it signs out instead. A refusal by busy() or
// an id that activate does not accept ends it before anything is saved or disconnected.
QCoro::Task<void> AppController::switchService(QString id) {
  if (busy()) co_return;
  QPointer<AppController> self(this);
  const std::optional<ServiceEntry> activated = _session.activate(id);
  if (!activated) co_return;
  const ServiceEntry& target = *activated;
  // Saved ahead of the slow steps, so the choice does not depend on how they end.
  co_await _saveServices();
  if (!self) co_return;

  // Whatever the tunnel is doing, it belongs to the old service.
  try {
    // The wait is bounded and a failure ignored, so an engine that hangs or refuses cannot hold up
    // the switch.
    co_await withTimeout(vpnService->disconnect(), kSwitchDisconnectLimit);
  } catch (...) {
  }
  if (!self) co_return;

  // Only the password saved for this entry is ever sent to its service.
  const QString chosen = (co_await getSavedPassword(target.id)).value_or(QString());
  if (!self) co_return;
  // A connect started meanwhile would bring up the old service's tunnel: it is stopped, and what
  // it asked of the engine taken down, before the new service is signed in to.
  if (activity() == Activity::connecting) {
    // busy() was checked only at the start and no turn is held during the waits since, which is
    // how a connect can get in between. This is the controller's own disconnect, not the bare
    // bridge call above.
    co_await disconnect();
    if (!self) co_return;
  }

  if (!chosen.isEmpty() && !target.liUrl.isEmpty() && !target.username.isEmpty()) {
    const CancelToken turn = _setActivity(Activity::signingIn);
    _setLastError(std::nullopt);
    notifyListeners();
    std::exception_ptr failure;
    try {
      // The last argument is true here and false in login: choices made for the old service must
      // not carry over. If the service refuses, the reset is never reached.
      co_await _signInAs(target.liUrl, target.username, chosen, true);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) _setLastError(signInFailureText(failure));
    _endTurn(turn);
    notifyListeners();
    // Taken after a failure as well, so the sign-out below is only for an entry with incomplete
    // credentials.
    co_return;
  }

  _session.signOut(target.liUrl, target.username);
  resetConnectionChoices();
  notifyListeners();
}

QCoro::Task<void> AppController::updateServiceUsername(QString id, QString newUsername) {
  QPointer<AppController> self(this);
  // The password is stored under the entry's id, so a new user name leaves it reachable.
  if (!_session.rename(id, newUsername)) co_return;
  co_await _saveServices();
  if (!self) co_return;
  notifyListeners();
}

QCoro::Task<void> AppController::removeService(QString id) {
  QPointer<AppController> self(this);
  const bool removed = _session.remove(id);
  co_await _saveServices();
  if (!self) co_return;
  // Told before the password is removed, so that slow storage does not hold back the shorter list.
  notifyListeners();
  // The list was saved in either case; only the password depends on an entry having really gone.
  if (!removed) co_return;
  // The password of a removed entry could never be reached again: it goes with the entry.
  try {
    co_await _secureStore->remove(storage_keys::servicePassword(id));
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("removeServicePassword failed: ") + errorText(std::current_exception()));
  }
}

std::optional<ServiceEntry> AppController::findServiceByUrl(const QString& address) const {
  return _session.findByUrl(address);
}

void AppController::setPendingLiUrl(const QString& address) {
  _session.setPendingLiUrl(address);
  notifyListeners();
}

QCoro::Task<void> AppController::_loadPostLoginNetworkConfig() {
  if (!_session.hasSession()) co_return;
  QPointer<AppController> self(this);
  try {
    const QString bearer = _session.token();
    const NetworkConfig config = co_await repository->fetchNetworkConfig(bearer);
    if (!self) co_return;
    // Set only after the fetch succeeded, so a failure leaves the configuration as it was before
    // the call.
    _connection.setNetworkConfig(config);
    _session.adoptRouteTableUrl(config.routeTableUrl);
    _autoSelectSingleNode();
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("post-login network-config failed: ") + errorText(std::current_exception()));
  }
}

void AppController::startLogin(const QString& address, const QString& user, const QString& pass) {
  // The bool is dropped, so the outcome shows in the last error and the session's signals.
  startDetached(withoutResult(login(address, user, pass)), QStringLiteral("login"), kSource);
}

void AppController::startSwitchService(const QString& id) {
  startDetached(switchService(id), QStringLiteral("switchService"), kSource);
}

void AppController::startUpdateServiceUsername(const QString& id, const QString& newUsername) {
  startDetached(updateServiceUsername(id, newUsername), QStringLiteral("updateServiceUsername"),
                kSource);
}

void AppController::startRemoveService(const QString& id) {
  startDetached(removeService(id), QStringLiteral("removeService"), kSource);
}

void AppController::markMessagesRead() {
  // Listeners are told only when the part reports a change.
  if (_upkeep.markMessagesRead()) notifyListeners();
}

void AppController::dispose() {
  if (_disposed) return;
  _cancelConnectWatchdog();
  // Comes before the parts are blocked below, so the change to idle can still be relayed.
  _setActivity(Activity::idle);  // an attempt under way stops at its next check
  _upkeep.stopHeartbeat();
  // The bridge may go on emitting, and its statuses must not reach a disposed controller.
  QObject::disconnect(_statusSubscription);
  _disposed = true;
  // Nothing reaches the screens after this.
  for (QObject* part :
       std::initializer_list<QObject*>{&_session, &_connection, &_upkeep, &_routing, &_diagnostics})
    part->blockSignals(true);
}
