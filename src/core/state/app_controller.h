#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <memory>
#include <optional>

#include "core/i18n/app_locale.h"
#include "core/models/service_entry.h"
#include "core/models/split_route.h"
#include "core/models/vpn_status.h"
#include "core/repositories/backend_records.h"
#include "core/repositories/backend_repository.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences_store.h"
#include "core/storage/secure_store.h"

// The application state: every screen reads it and redraws on `changed`; every user action is one
// of its operations. Operations never fail outward: failures the user must see land in lastError.
class AppController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int heartbeatFailures READ readHeartbeatFailures NOTIFY changed)
  Q_PROPERTY(QString liUrl READ readLiUrl NOTIFY changed)
  Q_PROPERTY(QString username READ readUsername NOTIFY changed)
  Q_PROPERTY(QString token READ readToken NOTIFY changed)
  Q_PROPERTY(QString sessionId READ readSessionId NOTIFY changed)
  Q_PROPERTY(QVariant liInfo READ readLiInfo NOTIFY changed)
  Q_PROPERTY(bool hasUserConfig READ readHasUserConfig NOTIFY changed)
  Q_PROPERTY(QVariant selectedNode READ readSelectedNode NOTIFY changed)
  Q_PROPERTY(vpn::VpnProtocol selectedProtocol READ readSelectedProtocol NOTIFY changed)
  Q_PROPERTY(QVariant networkConfig READ readNetworkConfig NOTIFY changed)
  Q_PROPERTY(double routeDownloadProgress READ readRouteDownloadProgress NOTIFY changed)
  Q_PROPERTY(vpn::VpnStatus status READ readStatus NOTIFY changed)
  Q_PROPERTY(QString statusName READ readStatusName NOTIFY changed)
  Q_PROPERTY(QVariantList messages READ readMessages NOTIFY changed)
  Q_PROPERTY(QVariantList splitRoutes READ readSplitRoutes NOTIFY changed)
  Q_PROPERTY(QVariant lastError READ readLastError NOTIFY changed)
  Q_PROPERTY(bool busy READ readBusy NOTIFY changed)
  Q_PROPERTY(bool logUploading READ readLogUploading NOTIFY changed)
  Q_PROPERTY(QVariant logUploadResult READ readLogUploadResult NOTIFY changed)
  Q_PROPERTY(QVariantList services READ readServices NOTIFY changed)
  Q_PROPERTY(bool splitRoutingEnabled READ readSplitRoutingEnabled NOTIFY changed)
  Q_PROPERTY(bool externalControlEnabled READ readExternalControlEnabled NOTIFY changed)
  Q_PROPERTY(QString pendingLiUrl READ readPendingLiUrl NOTIFY changed)
  Q_PROPERTY(QVariant versionInfo READ readVersionInfo NOTIFY changed)
  Q_PROPERTY(bool versionCheckStarted READ readVersionCheckStarted NOTIFY changed)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY changed)

 public:
  AppController(BackendRepository* repository, VpnService* vpnService,
                PreferencesStore* preferences, SecureStore* secureStore, QObject* parent = nullptr);
  ~AppController() override;

  // Fields, in the order of the state table. The password is held in memory only and is not a
  // QML property; neither is userConfig, which carries the WireGuard private key.
  VpnService* vpnService;
  BackendRepository* repository;
  QMetaObject::Connection statusSubscription;
  std::unique_ptr<QTimer> heartbeatTimer;
  std::unique_ptr<QTimer> connectWatchdog;
  int heartbeatFailures = 0;
  AppLocale locale = AppLocale::zh;
  QString liUrl;
  QString username;
  QString token;
  QString sessionId;
  QString password;
  std::optional<LiInfo> liInfo;
  std::optional<UserConfig> userConfig;
  std::optional<LiNode> selectedNode;
  VpnProtocol selectedProtocol = VpnProtocol::autoSelect;
  std::optional<NetworkConfig> networkConfig;
  double routeDownloadProgress = 0.0;
  VpnStatus status = VpnStatus::disconnected;
  QList<PushMessage> messages;
  QList<SplitRoute> splitRoutes;
  std::optional<QString> lastError;
  bool busy = false;
  bool logUploading = false;
  std::optional<QString> logUploadResult;
  QList<ServiceEntry> services;
  bool splitRoutingEnabled = true;
  bool externalControlEnabled = false;
  QString pendingLiUrl;
  std::optional<VersionInfo> versionInfo;
  bool versionCheckStarted = false;

  bool loggedIn() const { return !token.isEmpty(); }
  void setLocale(AppLocale newLocale) { locale = newLocale; }
  QCoro::Task<void> setExternalControlEnabled(bool value);
  Q_INVOKABLE void startSetExternalControlEnabled(bool value);

  // Releases the timers and the status subscription; leaves the tunnel to the engine.
  void dispose();
  bool isDisposed() const { return _disposed; }

  // Calls every listener once.
  void notifyListeners();

  // Started by construction; exposed so tests can wait for loading to finish.
  QCoro::Task<void> _loadServices();
  QCoro::Task<void> _saveServices();
  QCoro::Task<void> _loadToggles();
  QCoro::Task<void> _tryAutoLogin();
  // True once both loading steps of construction have ended.
  bool loaded() const { return _servicesLoaded && _togglesLoaded; }

 signals:
  void changed();
  void loadFinished();

 private:
  void _onStatus(VpnStatus value);
  QCoro::Task<void> _keepUnreadableServices(QString text);
  QCoro::Task<void> _runLoad(bool services);
  void log(const QString& message) const;

  int readHeartbeatFailures() const { return heartbeatFailures; }
  QString readLiUrl() const { return liUrl; }
  QString readUsername() const { return username; }
  QString readToken() const { return token; }
  QString readSessionId() const { return sessionId; }
  QVariant readLiInfo() const;
  bool readHasUserConfig() const { return userConfig.has_value(); }
  QVariant readSelectedNode() const;
  VpnProtocol readSelectedProtocol() const { return selectedProtocol; }
  QVariant readNetworkConfig() const;
  double readRouteDownloadProgress() const { return routeDownloadProgress; }
  VpnStatus readStatus() const { return status; }
  QString readStatusName() const { return vpnStatusName(status); }
  QVariantList readMessages() const;
  QVariantList readSplitRoutes() const;
  QVariant readLastError() const;
  bool readBusy() const { return busy; }
  bool readLogUploading() const { return logUploading; }
  QVariant readLogUploadResult() const;
  QVariantList readServices() const;
  bool readSplitRoutingEnabled() const { return splitRoutingEnabled; }
  bool readExternalControlEnabled() const { return externalControlEnabled; }
  QString readPendingLiUrl() const { return pendingLiUrl; }
  QVariant readVersionInfo() const;
  bool readVersionCheckStarted() const { return versionCheckStarted; }

  PreferencesStore* _preferences;
  SecureStore* _secureStore;
  bool _disposed = false;
  bool _servicesLoaded = false;
  bool _togglesLoaded = false;
  // Set when an unreadable saved list could not be kept aside: saving would then destroy it.
  bool _savedListUnsafe = false;
};
