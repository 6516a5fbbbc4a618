#include "core/state/app_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaProperty>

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
// How many distinct unreadable saved lists are kept aside.
constexpr int kMaxUnreadableKept = 5;
constexpr std::chrono::milliseconds kProbeLimit{5000};
constexpr std::chrono::milliseconds kSwitchDisconnectLimit{3000};

// For starting a call whose result nobody waits for.
QCoro::Task<void> withoutResult(QCoro::Task<bool> task) {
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
  networkProbe = [](std::chrono::milliseconds limit) {
    return lookupIpv4(AppConfig::current().probeHost, limit);
  };
  if (vpnService) {
    _statusSubscription =
        QObject::connect(vpnService, &VpnService::statusChanged, this, &AppController::_onStatus);
  }
  _emitPropertyChanges();  // what the screens see first
  startDetached(_runLoad(true), QStringLiteral("loadServices"), kSource);
  startDetached(_runLoad(false), QStringLiteral("loadToggles"), kSource);
}

AppController::~AppController() {
  dispose();
}

void AppController::log(const QString& message) const {
  logDiagnostic(message, kSource);
}

CancelToken AppController::_setActivity(Activity value, const std::optional<CancelToken>& holder) {
  return _connection.begin(value, holder);
}

void AppController::_endTurn(const CancelToken& turn) {
  if (_connection.end(turn)) _releaseHeldStatus();
}

void AppController::notifyListeners() {
  if (_disposed) return;
  _emitPropertyChanges();
  emit changed();
}

// A binding re-runs only when its own value moved: a route download's progress ticks reach the
// progress bar, not every screen.
void AppController::_emitPropertyChanges() {
  const QMetaObject& meta = staticMetaObject;
  const int first = meta.propertyOffset();
  const int count = meta.propertyCount() - first;
  const bool initial = _shownValues.size() != count;
  if (initial) _shownValues.resize(count);
  for (int i = 0; i < count; ++i) {
    const QMetaProperty property = meta.property(first + i);
    QVariant value = property.read(this);
    if (!initial && value == _shownValues.at(i)) continue;
    _shownValues[i] = std::move(value);
    if (!initial) property.notifySignal().invoke(this);
  }
}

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
  emit loadFinished();
}

QCoro::Task<void> AppController::_connectAfterAutoSignIn() {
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
    engineStatus = co_await withTimeout(vpnService->getStatus(), timing.statusQueryLimit);
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("connect at start: status query failed: ") +
        errorText(std::current_exception()));
  }
  if (!self) co_return;
  const bool tunnelUp = (engineStatus && *engineStatus != VpnStatus::disconnected &&
                         *engineStatus != VpnStatus::error) ||
                        status() == VpnStatus::connected;
  if (busy() || tunnelUp) {
    log(QStringLiteral("connect at start skipped: a tunnel is up or on its way"));
    co_return;
  }
  // The node connect() picks: the one chosen in this run, else the service's first.
  log(QStringLiteral("connect at start: connecting"));
  co_await connect();
}

QCoro::Task<void> AppController::_loadServices() {
  QPointer<AppController> self(this);
  const qsizetype countBefore = _session.services().size();
  bool appended = false;
  try {
    const auto text = co_await _preferences->read(storage_keys::savedServices);
    if (!self) co_return;
    if (text && !text->isEmpty()) {
      std::exception_ptr parseFailure;
      try {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError) {
          throw FormatError(QStringLiteral("saved services are not JSON: ") +
                            parseError.errorString());
        }
        if (!doc.isArray()) throw FormatError(QStringLiteral("saved services are not a list"));
        _session.setServices({});
        appended = true;
        for (const QJsonValue item : doc.array()) {
          if (!item.isObject())
            throw FormatError(QStringLiteral("a saved service is not an object"));
          _session.appendService(ServiceEntry::fromJson(item.toObject()));
        }
      } catch (...) {
        parseFailure = std::current_exception();
      }
      if (parseFailure) {
        // Kept aside before anything can save over the stored text.
        co_await _keepUnreadableServices(*text);
        std::rethrow_exception(parseFailure);
      }
      if (!self) co_return;
      notifyListeners();
    }
    co_await _tryAutoLogin();
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("loadServices failed: ") + errorText(std::current_exception()));
    // The entries read before the failing one stay and are shown.
    if (appended || _session.services().size() != countBefore) notifyListeners();
  }
}

QCoro::Task<void> AppController::_keepUnreadableServices(QString text) {
  QPointer<AppController> self(this);
  try {
    QJsonArray kept;
    const auto existing = co_await _preferences->read(storage_keys::savedServicesUnreadable);
    if (existing && !existing->isEmpty()) {
      const QJsonDocument doc = QJsonDocument::fromJson(existing->toUtf8());
      if (doc.isArray()) {
        kept = doc.array();
      } else {
        kept.append(*existing);
      }
    }
    if (!kept.contains(text)) kept.append(text);
    while (kept.size() > kMaxUnreadableKept) kept.removeFirst();
    co_await _preferences->write(
        storage_keys::savedServicesUnreadable,
        QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)));
    if (!self) co_return;
    log(QStringLiteral("loadServices: the unreadable saved list was kept under \"") +
        storage_keys::savedServicesUnreadable.name() + QStringLiteral("\""));
  } catch (...) {
    if (!self) co_return;
    _savedListUnsafe = true;
    log(QStringLiteral("keepUnreadableServices failed: ") + errorText(std::current_exception()));
  }
}

QCoro::Task<void> AppController::_saveServices() {
  if (_savedListUnsafe) {
    log(
        QStringLiteral("saveServices failed: the unreadable saved list could not be kept aside, "
                       "so it is not overwritten"));
    co_return;
  }
  const QString text = QString::fromUtf8(_session.servicesJson());
  QPointer<AppController> self(this);
  try {
    co_await _preferences->write(storage_keys::savedServices, text);
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("saveServices failed: ") + errorText(std::current_exception()));
  }
}

QCoro::Task<void> AppController::_loadToggles() {
  QPointer<AppController> self(this);
  try {
    const auto split = co_await _preferences->read(storage_keys::splitRoutingEnabled);
    if (!self) co_return;
    const auto external = co_await _preferences->read(storage_keys::externalControlEnabled);
    if (!self) co_return;
    const auto allowLan = co_await _preferences->read(storage_keys::allowLocalNetwork);
    if (!self) co_return;
    const auto atStart = co_await _preferences->read(storage_keys::connectAtStart);
    if (!self) co_return;
    const auto notifications = co_await _preferences->read(storage_keys::messageNotifications);
    if (!self) co_return;
    _connectAtStart = atStart.value_or(storage_keys::connectAtStart.defaultValue);
    _messageNotifications = notifications.value_or(storage_keys::messageNotifications.defaultValue);
    _routing.setEnabled(split.value_or(storage_keys::splitRoutingEnabled.defaultValue));
    _routing.setAllowLocalNetwork(allowLan.value_or(storage_keys::allowLocalNetwork.defaultValue));
    _externalControlEnabled = external.value_or(storage_keys::externalControlEnabled.defaultValue);
    notifyListeners();
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("loadToggles failed: ") + errorText(std::current_exception()));
  }
}

bool AppController::_probeFoundNetwork(const QList<QHostAddress>& addresses) {
  return !addresses.isEmpty() && !addresses.first().isNull();
}

QString AppController::text(const char* key) const {
  return AppStrings::forLocale(_locale)[QLatin1String(key)];
}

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

QCoro::Task<std::optional<QString>> AppController::resolveServiceAddress(QString address) {
  QPointer<AppController> self(this);
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty()) co_return text("err_field_empty");
  bool networkUsable = false;
  try {
    networkUsable = _probeFoundNetwork(co_await networkProbe(kProbeLimit));
  } catch (...) {
    networkUsable = false;
  }
  if (!self) co_return std::nullopt;
  if (!networkUsable) co_return text("err_network_unavailable");

  std::optional<QString> result;
  try {
    const std::optional<LiInfo> info = co_await repository->fetchLiInfo(trimmed);
    if (!self) co_return std::nullopt;
    if (!info || info->nodes.isEmpty()) result = text("err_service_not_found");
  } catch (const CertificateError&) {
    result = text("err_certificate");
  } catch (const ApiException& e) {
    const bool disabled = e.message().contains(QLatin1String("disabled")) ||
                          e.message().contains(QStringLiteral("禁用"));
    result = text(disabled ? "err_service_disabled" : "err_service_not_found");
  } catch (...) {
    result = text("err_service_not_found");
  }
  co_return result;
}

QCoro::Task<bool> AppController::login(QString address, QString user, QString pass) {
  if (busy()) co_return false;
  QPointer<AppController> self(this);
  const CancelToken turn = _setActivity(Activity::signingIn);
  _lastError.reset();
  notifyListeners();
  if (address.trimmed().isEmpty() || user.trimmed().isEmpty() || pass.isEmpty()) {
    _lastError = text("err_field_empty");
    _endTurn(turn);
    notifyListeners();
    co_return false;
  }
  const QString triedUrl = address.trimmed();
  const QString triedUser = user.trimmed();

  std::exception_ptr failure;
  try {
    co_await _signInAs(triedUrl, triedUser, pass, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;
  if (failure) {
    _lastError = signInFailureText(failure);
    // A session in use keeps its own address, user and password; without one, the fields show
    // what was tried.
    if (!loggedIn()) _session.setIdentity(triedUrl, triedUser, pass);
  }
  _endTurn(turn);
  notifyListeners();
  co_return !failure;
}

QCoro::Task<void> AppController::_signInAs(QString address, QString user, QString pass,
                                           bool freshChoices) {
  QPointer<AppController> self(this);
  const LoginSession session = co_await repository->loginAndCreateSession(address, user, pass);
  if (!self) co_return;
  _session.setIdentity(address, user, pass);
  if (freshChoices) resetConnectionChoices();
  co_await _completeSignIn(session);
}

QCoro::Task<void> AppController::_completeSignIn(LoginSession session) {
  QPointer<AppController> self(this);
  _applySession(session);
  co_await _loadPostLoginNetworkConfig();
  if (!self) co_return;
  co_await saveCurrentAsService();
}

void AppController::_applySession(const LoginSession& session) {
  _session.applySession(session);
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
  if (!_session.password().isEmpty()) {
    co_await _saveServicePassword(entry->id, _session.password());
    if (!self) co_return;
  }
  co_await _saveServices();
  if (!self) co_return;
  notifyListeners();
}

QCoro::Task<void> AppController::_saveServicePassword(QString id, QString value) {
  QPointer<AppController> self(this);
  try {
    co_await _secureStore->write(storage_keys::servicePassword(id), value);
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("saveServicePassword failed: ") + errorText(std::current_exception()));
  }
}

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
  const ServiceEntry& entry = *found;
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
  _autoSignedIn = signedIn;
  _session.endAutoSignIn(signedIn);
  notifyListeners();
}

void AppController::resetConnectionChoices() {
  _connection.resetChoices();
  _routing.setDownloadProgress(0.0);
  _upkeep.clearMessages();
  _routing.clear();
}

QCoro::Task<void> AppController::switchService(QString id) {
  if (busy()) co_return;
  QPointer<AppController> self(this);
  const std::optional<ServiceEntry> activated = _session.activate(id);
  if (!activated) co_return;
  const ServiceEntry& target = *activated;
  co_await _saveServices();
  if (!self) co_return;

  // Whatever the tunnel is doing, it belongs to the old service.
  try {
    co_await withTimeout(vpnService->disconnect(), kSwitchDisconnectLimit);
  } catch (...) {
  }
  if (!self) co_return;

  // Only the password saved for this entry is ever sent to its service.
  const QString chosen = (co_await getSavedPassword(target.id)).value_or(QString());
  if (!self) co_return;

  if (!chosen.isEmpty() && !target.liUrl.isEmpty() && !target.username.isEmpty()) {
    const CancelToken turn = _setActivity(Activity::signingIn);
    _lastError.reset();
    notifyListeners();
    std::exception_ptr failure;
    try {
      co_await _signInAs(target.liUrl, target.username, chosen, true);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) _lastError = signInFailureText(failure);
    _endTurn(turn);
    notifyListeners();
    co_return;
  }

  _session.signOut(target.liUrl, target.username);
  resetConnectionChoices();
  notifyListeners();
}

QCoro::Task<void> AppController::updateServiceUsername(QString id, QString newUsername) {
  QPointer<AppController> self(this);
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
  notifyListeners();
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
    _connection.setNetworkConfig(config);
    _session.adoptRouteTableUrl(config.routeTableUrl);
    _autoSelectSingleNode();
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("post-login network-config failed: ") + errorText(std::current_exception()));
  }
}

void AppController::startLogin(const QString& address, const QString& user, const QString& pass) {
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

QCoro::Task<void> AppController::setExternalControlEnabled(bool value) {
  QPointer<AppController> self(this);
  _externalControlEnabled = value;
  notifyListeners();
  try {
    co_await _preferences->write(storage_keys::externalControlEnabled, value);
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("saveExternalControl failed: ") + errorText(std::current_exception()));
  }
}

void AppController::startSetExternalControlEnabled(bool value) {
  startDetached(setExternalControlEnabled(value), QStringLiteral("setExternalControlEnabled"),
                kSource);
}

QCoro::Task<void> AppController::_saveToggle(PreferenceKey<bool> key, bool value, QString what) {
  QPointer<AppController> self(this);
  try {
    co_await _preferences->write(key, value);
  } catch (...) {
    if (self) log(what + QStringLiteral(" failed: ") + errorText(std::current_exception()));
  }
}

QCoro::Task<void> AppController::setConnectAtStart(bool value) {
  _connectAtStart = value;
  notifyListeners();
  co_await _saveToggle(storage_keys::connectAtStart, value, QStringLiteral("saveConnectAtStart"));
}

void AppController::startSetConnectAtStart(bool value) {
  startDetached(setConnectAtStart(value), QStringLiteral("setConnectAtStart"), kSource);
}

QCoro::Task<void> AppController::setMessageNotificationsEnabled(bool value) {
  _messageNotifications = value;
  notifyListeners();
  co_await _saveToggle(storage_keys::messageNotifications, value,
                       QStringLiteral("saveMessageNotifications"));
}

void AppController::startSetMessageNotificationsEnabled(bool value) {
  startDetached(setMessageNotificationsEnabled(value),
                QStringLiteral("setMessageNotificationsEnabled"), kSource);
}

void AppController::markMessagesRead() {
  if (_upkeep.markMessagesRead()) notifyListeners();
}

void AppController::dispose() {
  if (_disposed) return;
  _cancelConnectWatchdog();
  _setActivity(Activity::idle);  // an attempt under way stops at its next check
  _upkeep.stopHeartbeat();
  QObject::disconnect(_statusSubscription);
  _disposed = true;
}

QVariantList AppController::readAvailableNodes() const {
  QVariantList list;
  for (const auto& node : availableNodes()) list.append(QVariant::fromValue(node));
  return list;
}

QVariant AppController::readLiInfo() const {
  return liInfo() ? QVariant::fromValue(*liInfo()) : QVariant();
}

QVariant AppController::readSelectedNode() const {
  return selectedNode() ? QVariant::fromValue(*selectedNode()) : QVariant();
}

QVariant AppController::readNetworkConfig() const {
  const std::optional<NetworkConfig>& config = networkConfig();
  if (!config) return QVariant();
  QVariantMap map;
  map.insert(QStringLiteral("dnsServers"), config->dnsServers);
  map.insert(QStringLiteral("routeCount"), config->routes.size());
  map.insert(QStringLiteral("mtu"), config->mtu ? QVariant(*config->mtu) : QVariant());
  return map;
}

QVariantList AppController::readMessages() const {
  QVariantList list;
  for (const auto& message : messages()) list.append(QVariant::fromValue(message));
  return list;
}

QVariantList AppController::readSplitRoutes() const {
  QVariantList list;
  for (const auto& route : splitRoutes()) list.append(QVariant::fromValue(route));
  return list;
}

QVariant AppController::readLastError() const {
  return _lastError ? QVariant(*_lastError) : QVariant();
}

QVariant AppController::readLogUploadResult() const {
  return logUploadResult() ? QVariant(*logUploadResult()) : QVariant();
}

QVariantList AppController::readServices() const {
  QVariantList list;
  for (const auto& entry : services()) list.append(QVariant::fromValue(entry));
  return list;
}

QVariant AppController::readVersionInfo() const {
  return versionInfo() ? QVariant::fromValue(*versionInfo()) : QVariant();
}
