#include "core/state/app_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/log/diagnostic_log.h"

namespace {
const QString kSource = QStringLiteral("AppController");
// How many distinct unreadable saved lists are kept aside.
constexpr int kMaxUnreadableKept = 5;
}  // namespace

AppController::AppController(BackendRepository* repository, VpnService* vpnService,
                             PreferencesStore* preferences, SecureStore* secureStore,
                             QObject* parent)
    : QObject(parent),
      vpnService(vpnService),
      repository(repository),
      _preferences(preferences),
      _secureStore(secureStore) {
  if (vpnService) {
    statusSubscription =
        QObject::connect(vpnService, &VpnService::statusChanged, this, &AppController::_onStatus);
  }
  startDetached(_runLoad(true), QStringLiteral("loadServices"), kSource);
  startDetached(_runLoad(false), QStringLiteral("loadToggles"), kSource);
}

AppController::~AppController() {
  dispose();
}

void AppController::log(const QString& message) const {
  logDiagnostic(message, kSource);
}

void AppController::notifyListeners() {
  if (!_disposed) emit changed();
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
  if (loaded()) emit loadFinished();
}

QCoro::Task<void> AppController::_loadServices() {
  QPointer<AppController> self(this);
  const qsizetype countBefore = services.size();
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
        services.clear();
        appended = true;
        for (const QJsonValue& item : doc.array()) {
          if (!item.isObject())
            throw FormatError(QStringLiteral("a saved service is not an object"));
          services.append(ServiceEntry::fromJson(item.toObject()));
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
    if (appended || services.size() != countBefore) notifyListeners();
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
  QByteArray text("[");
  for (qsizetype i = 0; i < services.size(); ++i) {
    if (i > 0) text += ',';
    text += services[i].toJson().toJson();
  }
  text += ']';
  QPointer<AppController> self(this);
  try {
    co_await _preferences->write(storage_keys::savedServices, QString::fromUtf8(text));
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
    splitRoutingEnabled = split.value_or(storage_keys::splitRoutingEnabled.defaultValue);
    externalControlEnabled = external.value_or(storage_keys::externalControlEnabled.defaultValue);
    notifyListeners();
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("loadToggles failed: ") + errorText(std::current_exception()));
  }
}

QCoro::Task<void> AppController::_tryAutoLogin() {
  // Automatic sign-in arrives with the sign-in operations.
  co_return;
}

QCoro::Task<void> AppController::setExternalControlEnabled(bool value) {
  QPointer<AppController> self(this);
  externalControlEnabled = value;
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

void AppController::_onStatus(VpnStatus value) {
  status = value;
  notifyListeners();
}

void AppController::dispose() {
  if (_disposed) return;
  connectWatchdog.reset();
  heartbeatTimer.reset();
  QObject::disconnect(statusSubscription);
  _disposed = true;
}

QVariant AppController::readLiInfo() const {
  return liInfo ? QVariant::fromValue(*liInfo) : QVariant();
}

QVariant AppController::readSelectedNode() const {
  return selectedNode ? QVariant::fromValue(*selectedNode) : QVariant();
}

QVariant AppController::readNetworkConfig() const {
  if (!networkConfig) return QVariant();
  QVariantMap map;
  map.insert(QStringLiteral("dnsServers"), networkConfig->dnsServers);
  map.insert(QStringLiteral("routeCount"), networkConfig->routes.size());
  map.insert(QStringLiteral("mtu"),
             networkConfig->mtu ? QVariant(*networkConfig->mtu) : QVariant());
  return map;
}

QVariantList AppController::readMessages() const {
  QVariantList list;
  for (const auto& message : messages) list.append(QVariant::fromValue(message));
  return list;
}

QVariantList AppController::readSplitRoutes() const {
  QVariantList list;
  for (const auto& route : splitRoutes) list.append(QVariant::fromValue(route));
  return list;
}

QVariant AppController::readLastError() const {
  return lastError ? QVariant(*lastError) : QVariant();
}

QVariant AppController::readLogUploadResult() const {
  return logUploadResult ? QVariant(*logUploadResult) : QVariant();
}

QVariantList AppController::readServices() const {
  QVariantList list;
  for (const auto& entry : services) list.append(QVariant::fromValue(entry));
  return list;
}

QVariant AppController::readVersionInfo() const {
  return versionInfo ? QVariant::fromValue(*versionInfo) : QVariant();
}
