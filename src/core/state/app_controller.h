#pragma once

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <chrono>
#include <functional>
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
  Q_PROPERTY(int heartbeatFailures READ readHeartbeatFailures NOTIFY heartbeatFailuresChanged)
  Q_PROPERTY(QString liUrl READ readLiUrl NOTIFY liUrlChanged)
  Q_PROPERTY(QString username READ readUsername NOTIFY usernameChanged)
  Q_PROPERTY(QVariant liInfo READ readLiInfo NOTIFY liInfoChanged)
  Q_PROPERTY(bool hasUserConfig READ readHasUserConfig NOTIFY hasUserConfigChanged)
  Q_PROPERTY(QVariant selectedNode READ readSelectedNode NOTIFY selectedNodeChanged)
  Q_PROPERTY(
      vpn::VpnProtocol selectedProtocol READ readSelectedProtocol NOTIFY selectedProtocolChanged)
  Q_PROPERTY(QVariant networkConfig READ readNetworkConfig NOTIFY networkConfigChanged)
  Q_PROPERTY(double routeDownloadProgress READ readRouteDownloadProgress NOTIFY
                 routeDownloadProgressChanged)
  Q_PROPERTY(vpn::VpnStatus status READ readStatus NOTIFY statusChanged)
  Q_PROPERTY(QString statusName READ readStatusName NOTIFY statusNameChanged)
  Q_PROPERTY(QVariantList messages READ readMessages NOTIFY messagesChanged)
  Q_PROPERTY(QVariantList splitRoutes READ readSplitRoutes NOTIFY splitRoutesChanged)
  Q_PROPERTY(QVariant lastError READ readLastError NOTIFY lastErrorChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(Activity activity READ activity NOTIFY activityChanged)
  Q_PROPERTY(bool logUploading READ readLogUploading NOTIFY logUploadingChanged)
  Q_PROPERTY(QVariant logUploadResult READ readLogUploadResult NOTIFY logUploadResultChanged)
  Q_PROPERTY(QVariantList services READ readServices NOTIFY servicesChanged)
  Q_PROPERTY(
      bool splitRoutingEnabled READ readSplitRoutingEnabled NOTIFY splitRoutingEnabledChanged)
  Q_PROPERTY(bool externalControlEnabled READ readExternalControlEnabled NOTIFY
                 externalControlEnabledChanged)
  Q_PROPERTY(QString pendingLiUrl READ readPendingLiUrl NOTIFY pendingLiUrlChanged)
  Q_PROPERTY(QVariant versionInfo READ readVersionInfo NOTIFY versionInfoChanged)
  Q_PROPERTY(
      bool versionCheckStarted READ readVersionCheckStarted NOTIFY versionCheckStartedChanged)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)
  Q_PROPERTY(QVariantList availableNodes READ readAvailableNodes NOTIFY availableNodesChanged)
  Q_PROPERTY(
      QStringList availableProtocols READ readAvailableProtocols NOTIFY availableProtocolsChanged)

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
  bool logUploading = false;
  std::optional<QString> logUploadResult;
  QList<ServiceEntry> services;
  bool splitRoutingEnabled = true;
  bool externalControlEnabled = false;
  QString pendingLiUrl;
  std::optional<VersionInfo> versionInfo;
  bool versionCheckStarted = false;

  // What holds the controller: at most one sign-in or connect attempt runs at a time.
  enum class Activity { idle, signingIn, connecting };
  Q_ENUM(Activity)
  Activity activity() const { return _activity; }
  bool busy() const { return _activity != Activity::idle; }
  // The one way the activity changes. Every change starts a new turn and returns its number: an
  // operation ends only its own turn, so the tail of an attempt the watchdog gave up cannot end
  // (or undo) the next one.
  quint64 _setActivity(Activity value);
  bool _holdsTurn(quint64 turn) const { return turn == _turn && _activity != Activity::idle; }
  void _endTurn(quint64 turn);
  // The one way the shown status changes.
  void _setStatus(VpnStatus value) { status = value; }

  bool loggedIn() const { return !token.isEmpty(); }
  void setLocale(AppLocale newLocale) { locale = newLocale; }
  QCoro::Task<void> setExternalControlEnabled(bool value);
  Q_INVOKABLE void startSetExternalControlEnabled(bool value);

  // Releases the timers and the status subscription; leaves the tunnel to the engine.
  void dispose();
  bool isDisposed() const { return _disposed; }

  // Calls every listener once: `changed`, after the signals of the properties whose values moved.
  void notifyListeners();

  // The network probe: an IPv4 lookup of the connectivity-probe host. Yields its addresses, or
  // throws (TimeoutError, SocketError, …). Replaceable because the system resolver lies outside.
  using NetworkProbe = std::function<QCoro::Task<QList<QHostAddress>>(std::chrono::milliseconds)>;
  NetworkProbe networkProbe;

  // Sign-in and the saved service list.
  QCoro::Task<std::optional<QString>> resolveServiceAddress(QString address);
  // True when this sign-in worked; a failed one leaves a session in use as it was.
  QCoro::Task<bool> login(QString address, QString user, QString pass);
  QCoro::Task<std::optional<QString>> getSavedPassword(QString id);
  QCoro::Task<void> saveCurrentAsService();
  QCoro::Task<void> switchService(QString id);
  QCoro::Task<void> updateServiceUsername(QString id, QString newUsername);
  QCoro::Task<void> removeService(QString id);
  std::optional<ServiceEntry> findServiceByUrl(const QString& address) const;
  Q_INVOKABLE void setPendingLiUrl(const QString& address);
  void _applySession(const LoginSession& session);
  // The sign-in that login and switchService share: the backend's session for this address and
  // user, then the fields (the connection choices start afresh when asked), the network
  // configuration and the saved entry. Throws what failed; nothing changes before the backend
  // accepts.
  QCoro::Task<void> _signInAs(QString address, QString user, QString pass, bool freshChoices);
  // After a successful sign-in call: the session, the network configuration, the saved entry.
  QCoro::Task<void> _completeSignIn(LoginSession session);
  QCoro::Task<void> _saveServicePassword(QString id, QString value);

  // Time limits of a connect attempt; tests shorten them.
  struct Timing {
    std::chrono::milliseconds probeLimit{5000};
    std::chrono::milliseconds connectCallLimit{15000};
    std::chrono::milliseconds statusQueryLimit{2000};
    std::chrono::milliseconds terminalWait{30000};
    std::chrono::milliseconds statusQueryGap{200};
    std::chrono::milliseconds watchdog{35000};
    std::chrono::milliseconds disconnectLimit{3000};
    // One second of the heartbeat interval; tests make it shorter.
    std::chrono::milliseconds heartbeatSecond{1000};
  };
  Timing timing;

  // Connecting.
  QCoro::Task<void> connect();
  QCoro::Task<void> disconnect();
  Q_INVOKABLE void selectNode(const QVariant& node);
  QList<VpnProtocol> availableProtocolsForNode() const;
  LiNode _buildConnectNode(const LiNode& node, VpnProtocol protocol) const;
  static NetworkConfig _buildEffectiveNetworkConfig(VpnProtocol protocol, const LiNode& node,
                                                    const NetworkConfig& config);
  void _armConnectWatchdog();
  QCoro::Task<VpnStatus> _waitForTerminalStatus();
  QCoro::Task<void> _resetStuckConnectingState();
  void _onConnected();
  void _startHeartbeat();
  void _stopHeartbeat();
  void _onDisconnected();
  Q_INVOKABLE void startConnect();
  Q_INVOKABLE void startDisconnect();

  // Session upkeep and diagnostics.
  QCoro::Task<void> _doHeartbeat();
  void _handleHeartbeatResponse(const HeartbeatResponse& response);
  QCoro::Task<void> _refreshLi();
  QString _deviceInfo() const;
  QString _collectLogContent() const;
  // For the screens: the diagnostic report as it would be uploaded now.
  Q_INVOKABLE QString diagnosticReport() const { return _collectLogContent(); }
  Q_INVOKABLE void clearLog();
  QCoro::Task<void> uploadLog(std::optional<QString> address = std::nullopt);
  QCoro::Task<void> checkVersion();
  Q_INVOKABLE void startUploadLog(const QString& address);
  Q_INVOKABLE void startCheckVersion();

  // Web pages of the service: the session's credentials go only to the service's own addresses.
  Q_INVOKABLE QString buildAuthUrl(const QString& url) const;
  bool _isLiSpecialUrl(const QString& url) const;

  // Split routing.
  std::optional<QString> addSplitRoute(const QString& target, const QString& name);
  void removeSplitRoute(const QString& target);
  QCoro::Task<void> setSplitRoutingEnabled(bool value);
  Q_INVOKABLE QVariant addSplitRouteFromUi(const QString& target, const QString& name);
  Q_INVOKABLE void removeSplitRouteFromUi(const QString& target) { removeSplitRoute(target); }
  Q_INVOKABLE void startSetSplitRoutingEnabled(bool value);

  // Nodes.
  QList<LiNode> availableNodes() const;
  QCoro::Task<void> _loadPostLoginNetworkConfig();
  void _autoSelectSingleNode();

  Q_INVOKABLE void startLogin(const QString& address, const QString& user, const QString& pass);
  Q_INVOKABLE void startSwitchService(const QString& id);
  Q_INVOKABLE void startUpdateServiceUsername(const QString& id, const QString& newUsername);
  Q_INVOKABLE void startRemoveService(const QString& id);

  // Started by construction; exposed so tests can wait for loading to finish.
  QCoro::Task<void> _loadServices();
  QCoro::Task<void> _saveServices();
  QCoro::Task<void> _loadToggles();
  QCoro::Task<void> _tryAutoLogin();
  // True once both loading steps of construction have ended.
  bool loaded() const { return _servicesLoaded && _togglesLoaded; }

  // For the screens: a new password for a saved service (an empty one keeps the saved one), the
  // upload page's fresh start, and the about sheet's values with their built-in fallbacks.
  QCoro::Task<void> updateServicePassword(QString id, QString newPassword);
  Q_INVOKABLE void startUpdateServicePassword(const QString& id, const QString& newPassword);
  Q_INVOKABLE void resetLogUploadResult() { logUploadResult.reset(); }
  Q_INVOKABLE QVariantMap aboutValues() const;

 signals:
  // After any change: once per notifyListeners call.
  void changed();
  // Each property's own signal, raised by notifyListeners only when what it shows has changed.
  void heartbeatFailuresChanged();
  void liUrlChanged();
  void usernameChanged();
  void liInfoChanged();
  void hasUserConfigChanged();
  void selectedNodeChanged();
  void selectedProtocolChanged();
  void networkConfigChanged();
  void routeDownloadProgressChanged();
  void statusChanged();
  void statusNameChanged();
  void messagesChanged();
  void splitRoutesChanged();
  void lastErrorChanged();
  void busyChanged();
  void activityChanged();
  void logUploadingChanged();
  void logUploadResultChanged();
  void servicesChanged();
  void splitRoutingEnabledChanged();
  void externalControlEnabledChanged();
  void pendingLiUrlChanged();
  void versionInfoChanged();
  void versionCheckStartedChanged();
  void loggedInChanged();
  void availableNodesChanged();
  void availableProtocolsChanged();
  void loadFinished();

 private:
  void _onStatus(VpnStatus value);
  void _applyEngineStatus(VpnStatus value);
  // Shows the engine's status held back during an attempt, if any.
  void _releaseHeldStatus();
  void _emitPropertyChanges();
  void log(const QString& message) const;
  QString text(const char* key) const;
  // A usable network probe answer: at least one address, and the first one has bytes.
  static bool _probeFoundNetwork(const QList<QHostAddress>& addresses);
  QString signInFailureText(const std::exception_ptr& error) const;
  void resetConnectionChoices();
  QVariantList readAvailableNodes() const;
  QStringList readAvailableProtocols() const;
  QString connectFailureText(const std::exception_ptr& error) const;
  void _cancelConnectWatchdog();
  QCoro::Task<void> _onWatchdogFired();
  QCoro::Task<void> _applyBypassRoutes();
  void _startBypassUpdate();
  QCoro::Task<void> _keepUnreadableServices(QString text);
  QCoro::Task<void> _runLoad(bool services);

  int readHeartbeatFailures() const { return heartbeatFailures; }
  QString readLiUrl() const { return liUrl; }
  QString readUsername() const { return username; }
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
  Activity _activity = Activity::idle;
  // What each property showed when its signal was last raised, in property order.
  QVariantList _shownValues;
  quint64 _turn = 0;
  // The engine's "disconnected" that arrived while an attempt was under way: the state before the
  // attempt, not its outcome, so the screens keep showing "connecting" until the attempt ends.
  std::optional<VpnStatus> _heldStatus;
  bool _servicesLoaded = false;
  bool _togglesLoaded = false;
  // Set when an unreadable saved list could not be kept aside: saving would then destroy it.
  bool _savedListUnsafe = false;
};
