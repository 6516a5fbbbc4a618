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
#include "core/state/about_values.h"
#include "core/state/connection_part.h"
#include "core/state/diagnostics_part.h"
#include "core/state/routing_part.h"
#include "core/state/session_part.h"
#include "core/state/upkeep_part.h"
#include "core/storage/preferences_store.h"
#include "core/storage/secure_store.h"

// The application state: every screen reads it and redraws on its properties' signals; every
// user action is one of its operations. Operations never fail outward: failures the user must see
// land in lastError. Its state lives in parts with one job each; the controller runs the
// operations across them.
class AppController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int heartbeatFailures READ heartbeatFailures NOTIFY heartbeatFailuresChanged)
  Q_PROPERTY(QString liUrl READ liUrl NOTIFY liUrlChanged)
  Q_PROPERTY(QString username READ username NOTIFY usernameChanged)
  // A value-typed property comes with a has… property telling whether there is one: without one
  // it reads as an empty value.
  Q_PROPERTY(LiInfo liInfo READ readLiInfo NOTIFY liInfoChanged)
  Q_PROPERTY(bool hasLiInfo READ hasLiInfo NOTIFY liInfoChanged)
  Q_PROPERTY(bool hasUserConfig READ readHasUserConfig NOTIFY hasUserConfigChanged)
  Q_PROPERTY(LiNode selectedNode READ readSelectedNode NOTIFY selectedNodeChanged)
  Q_PROPERTY(bool hasSelectedNode READ hasSelectedNode NOTIFY selectedNodeChanged)
  Q_PROPERTY(vpn::VpnProtocol selectedProtocol READ selectedProtocol NOTIFY selectedProtocolChanged)
  Q_PROPERTY(NetworkConfig networkConfig READ readNetworkConfig NOTIFY networkConfigChanged)
  Q_PROPERTY(bool hasNetworkConfig READ hasNetworkConfig NOTIFY networkConfigChanged)
  Q_PROPERTY(
      double routeDownloadProgress READ routeDownloadProgress NOTIFY routeDownloadProgressChanged)
  Q_PROPERTY(vpn::VpnStatus status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString statusName READ readStatusName NOTIFY statusNameChanged)
  Q_PROPERTY(bool trafficBlocked READ trafficBlocked NOTIFY trafficBlockedChanged)
  Q_PROPERTY(QList<PushMessage> messages READ messages NOTIFY messagesChanged)
  Q_PROPERTY(int unreadMessages READ unreadMessages NOTIFY unreadMessagesChanged)
  Q_PROPERTY(QList<SplitRoute> splitRoutes READ splitRoutes NOTIFY splitRoutesChanged)
  // Empty when there is none.
  Q_PROPERTY(QString lastError READ readLastError NOTIFY lastErrorChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(vpn::Activity activity READ activity NOTIFY activityChanged)
  Q_PROPERTY(bool logUploading READ logUploading NOTIFY logUploadingChanged)
  // "success", "fail", or empty before the first upload's end.
  Q_PROPERTY(QString logUploadResult READ readLogUploadResult NOTIFY logUploadResultChanged)
  Q_PROPERTY(QList<ServiceEntry> services READ services NOTIFY servicesChanged)
  Q_PROPERTY(bool splitRoutingEnabled READ splitRoutingEnabled NOTIFY splitRoutingEnabledChanged)
  Q_PROPERTY(bool allowLocalNetwork READ allowLocalNetwork NOTIFY allowLocalNetworkChanged)
  Q_PROPERTY(
      bool externalControlEnabled READ externalControlEnabled NOTIFY externalControlEnabledChanged)
  Q_PROPERTY(bool connectAtStart READ connectAtStart NOTIFY connectAtStartChanged)
  Q_PROPERTY(bool messageNotificationsEnabled READ messageNotificationsEnabled NOTIFY
                 messageNotificationsEnabledChanged)
  Q_PROPERTY(QString pendingLiUrl READ pendingLiUrl NOTIFY pendingLiUrlChanged)
  Q_PROPERTY(VersionInfo versionInfo READ readVersionInfo NOTIFY versionInfoChanged)
  Q_PROPERTY(bool hasVersionInfo READ hasVersionInfo NOTIFY versionInfoChanged)
  Q_PROPERTY(bool versionCheckStarted READ versionCheckStarted NOTIFY versionCheckStartedChanged)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)
  Q_PROPERTY(QList<LiNode> availableNodes READ availableNodes NOTIFY availableNodesChanged)
  Q_PROPERTY(
      QStringList availableProtocols READ readAvailableProtocols NOTIFY availableProtocolsChanged)

 public:
  AppController(BackendRepository* repository, VpnService* vpnService,
                PreferencesStore* preferences, SecureStore* secureStore, QObject* parent = nullptr);
  ~AppController() override;

  // What the controller talks to.
  VpnService* vpnService;
  BackendRepository* repository;

  // The state, read through its parts. The password and the user's configuration (which carries
  // the WireGuard private key) are not QML properties; neither are the token and the session id.
  const SessionPart& session() const { return _session; }
  const ConnectionPart& connection() const { return _connection; }
  const UpkeepPart& upkeep() const { return _upkeep; }
  const RoutingPart& routing() const { return _routing; }
  const DiagnosticsPart& diagnostics() const { return _diagnostics; }

  // The values most readers want, by the names the screens use.
  const QString& liUrl() const { return _session.liUrl(); }
  const QString& username() const { return _session.username(); }
  const std::optional<LiInfo>& liInfo() const { return _session.liInfo(); }
  // The signed-in service as the user knows it: the name it gives itself, else its address.
  QString serviceLabel() const { return liInfo() ? liInfo()->serviceName : liUrl(); }
  const QList<ServiceEntry>& services() const { return _session.services(); }
  const QString& pendingLiUrl() const { return _session.pendingLiUrl(); }
  bool loggedIn() const { return _session.loggedIn(); }
  // The automatic sign-in at start runs.
  bool autoSigningIn() const { return _session.autoSignInRunning(); }
  // The saved service whose automatic sign-in failed (the error, if any, is `lastError`) or found
  // no saved password.
  std::optional<ServiceEntry> failedAutoSignIn() const {
    return _session.autoSignInRunning() ? std::nullopt : _session.autoSignInEntry();
  }
  VpnStatus status() const { return _connection.status(); }
  // A full tunnel was lost and the engine goes on blocking all traffic outside it, until the user
  // connects again or disconnects. Shown while the status is "error".
  bool trafficBlocked() const { return _connection.engineBlocks() && status() == VpnStatus::error; }
  const std::optional<LiNode>& selectedNode() const { return _connection.selectedNode(); }
  VpnProtocol selectedProtocol() const { return _connection.selectedProtocol(); }
  const std::optional<NetworkConfig>& networkConfig() const { return _connection.networkConfig(); }
  int heartbeatFailures() const { return _upkeep.heartbeatFailures(); }
  const QList<PushMessage>& messages() const { return _upkeep.messages(); }
  int unreadMessages() const { return _upkeep.unreadMessages(); }
  // The user has seen every message listed now.
  Q_INVOKABLE void markMessagesRead();
  const std::optional<VersionInfo>& versionInfo() const { return _upkeep.versionInfo(); }
  bool versionCheckStarted() const { return _upkeep.versionCheckStarted(); }
  const QList<SplitRoute>& splitRoutes() const { return _routing.splitRoutes(); }
  bool splitRoutingEnabled() const { return _routing.enabled(); }
  bool allowLocalNetwork() const { return _routing.allowLocalNetwork(); }
  double routeDownloadProgress() const { return _routing.downloadProgress(); }
  bool logUploading() const { return _diagnostics.uploading(); }
  const std::optional<QString>& logUploadResult() const { return _diagnostics.uploadResult(); }
  const std::optional<QString>& lastError() const { return _lastError; }
  bool externalControlEnabled() const { return _externalControlEnabled; }
  bool connectAtStart() const { return _connectAtStart; }
  bool messageNotificationsEnabled() const { return _messageNotifications; }
  AppLocale locale() const { return _locale; }

  // What holds the controller: at most one sign-in or connect attempt runs at a time.
  using Activity = vpn::Activity;
  Activity activity() const { return _connection.activity(); }
  bool busy() const { return _connection.busy(); }

  void setLocale(AppLocale newLocale) { _locale = newLocale; }
  QCoro::Task<void> setExternalControlEnabled(bool value);
  Q_INVOKABLE void startSetExternalControlEnabled(bool value);
  // Stored toggles of the window: connecting the last node once the automatic sign-in at start
  // has worked, and pushed messages as desktop notifications.
  QCoro::Task<void> setConnectAtStart(bool value);
  Q_INVOKABLE void startSetConnectAtStart(bool value);
  QCoro::Task<void> setMessageNotificationsEnabled(bool value);
  Q_INVOKABLE void startSetMessageNotificationsEnabled(bool value);
  // Whether a connect at start may go ahead now (the window: the engine service runs). Unset, as
  // in the command-line client, nothing connects at start whatever the stored toggle says.
  std::function<bool()> canConnectAtStart;
  // The message a screen no longer shows.
  void clearLastError() { _setLastError(std::nullopt); }

  // Releases the timers and the status subscription; leaves the tunnel to the engine.
  void dispose();
  bool isDisposed() const { return _disposed; }

  // The one "something changed" hook, after an operation's step: raises `changed`. Each property's
  // own signal comes from the setter that moved its value.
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
  // Both take the tunnel down, also while a connect attempt is still under way (the user quits or
  // changes their mind): the attempt is cancelled and stops at its next check, so nothing it
  // would still send reaches the engine after the disconnect.
  QCoro::Task<void> disconnect();
  QCoro::Task<void> disconnectNow();
  void selectNode(std::optional<LiNode> node);
  void selectProtocol(VpnProtocol protocol);
  QList<VpnProtocol> availableProtocolsForNode() const;
  Q_INVOKABLE void startConnect();
  Q_INVOKABLE void startDisconnect();

  // Session upkeep and diagnostics: the report as it would be uploaded now (the screens and the
  // command-line client show it as it is).
  Q_INVOKABLE QString diagnosticReport() const { return _collectLogContent(); }
  Q_INVOKABLE void clearLog();
  QCoro::Task<void> uploadLog(std::optional<QString> address = std::nullopt);
  QCoro::Task<void> checkVersion();
  Q_INVOKABLE void startUploadLog(const QString& address);
  Q_INVOKABLE void startCheckVersion();

  // Web pages of the service: the session's credentials go only to the service's own addresses.
  Q_INVOKABLE QString buildAuthUrl(const QString& url) const;

  // Split routing.
  std::optional<QString> addSplitRoute(const QString& target, const QString& name);
  void removeSplitRoute(const QString& target);
  QCoro::Task<void> setSplitRoutingEnabled(bool value);
  // The screens' form: the problem's text, empty when the rule was added.
  Q_INVOKABLE QString addSplitRouteFromUi(const QString& target, const QString& name);
  Q_INVOKABLE void removeSplitRouteFromUi(const QString& target) { removeSplitRoute(target); }
  Q_INVOKABLE void startSetSplitRoutingEnabled(bool value);
  // Whether a full tunnel leaves the local network reachable: stored, and sent to the engine
  // before each connect (a tunnel already up keeps what it was started with).
  QCoro::Task<void> setAllowLocalNetwork(bool value);
  Q_INVOKABLE void startSetAllowLocalNetwork(bool value);

  // Nodes.
  QList<LiNode> availableNodes() const { return _connection.availableNodes(_session.liInfo()); }

  Q_INVOKABLE void startLogin(const QString& address, const QString& user, const QString& pass);
  Q_INVOKABLE void startSwitchService(const QString& id);
  Q_INVOKABLE void startUpdateServiceUsername(const QString& id, const QString& newUsername);
  Q_INVOKABLE void startRemoveService(const QString& id);

  // True once both loading steps of construction have ended.
  bool loaded() const { return _servicesLoaded && _togglesLoaded; }

  // For the screens: a new password for a saved service (an empty one keeps the saved one), the
  // upload page's fresh start, and the about sheet's values with their built-in fallbacks.
  QCoro::Task<void> updateServicePassword(QString id, QString newPassword);
  Q_INVOKABLE void startUpdateServicePassword(const QString& id, const QString& newPassword);
  Q_INVOKABLE void resetLogUploadResult() { _diagnostics.clearResult(); }
  Q_INVOKABLE AboutValues aboutValues() const;

 signals:
  // After any change: once per notifyListeners call.
  void changed();
  // Each property's own signal, raised when its value moved.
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
  void trafficBlockedChanged();
  void messagesChanged();
  void splitRoutesChanged();
  void lastErrorChanged();
  void busyChanged();
  void activityChanged();
  void logUploadingChanged();
  void logUploadResultChanged();
  void servicesChanged();
  void splitRoutingEnabledChanged();
  void allowLocalNetworkChanged();
  void externalControlEnabledChanged();
  void pendingLiUrlChanged();
  void versionInfoChanged();
  void versionCheckStartedChanged();
  void loggedInChanged();
  void availableNodesChanged();
  void availableProtocolsChanged();
  void loadFinished();
  void unreadMessagesChanged();
  void connectAtStartChanged();
  void messageNotificationsEnabledChanged();

 private:
  // Tests reach the steps and setters below only through this class; they are not the API.
  friend class AppControllerTestAccess;

  QString _collectLogContent() const;
  // A session as the backend granted it, for this address and user: the same state a sign-in
  // leaves (tests and the fuzz harness of buildAuthUrl start from it).
  void _applySession(const LoginSession& session);
  void _setIdentity(const QString& address, const QString& user, const QString& pass);

  // The one way the activity changes; returns the token of the turn (see ConnectionPart::begin).
  CancelToken _setActivity(Activity value, const std::optional<CancelToken>& holder = std::nullopt);
  bool _holdsTurn(const CancelToken& turn) const { return _connection.holds(turn); }
  void _endTurn(const CancelToken& turn);
  // The one way the shown status changes.
  void _setStatus(VpnStatus value) { _connection.setStatus(value); }
  // The one way the message the screens show changes.
  void _setLastError(std::optional<QString> value);
  // The controller's own stored toggles.
  void _setToggle(bool& field, bool value, void (AppController::*changed)());
  // Each part's signals become the controller's own.
  void _forwardPartSignals();

  // Replaces the saved list in memory (not in storage).
  void _setServices(QList<ServiceEntry> entries);
  // State the screens' tests start from: a service description without a sign-in, no session
  // (the fields keep their address and user), an upload under way, split routing in memory only.
  void _setLiInfo(std::optional<LiInfo> info) { _session.setLiInfo(std::move(info)); }
  void _signOut() { _session.signOut(liUrl(), username()); }
  void _setLogUploading(bool value) { _diagnostics.setUploading(value); }
  void _finishLogUpload(bool succeeded) { _diagnostics.finishUpload(succeeded); }
  void _setSplitRoutingEnabled(bool value) { _routing.setEnabled(value); }
  void _setSplitRoutes(QList<SplitRoute> routes) { _routing.setSplitRoutes(std::move(routes)); }
  void _setMessages(QList<PushMessage> messages) { _upkeep.setMessages(std::move(messages)); }
  // The route table's download progress as the screens see it during an attempt.
  void _setRouteDownloadProgress(double fraction) { _routing.setDownloadProgress(fraction); }

  // The sign-in that login and switchService share: the backend's session for this address and
  // user, then the fields (the connection choices start afresh when asked), the network
  // configuration and the saved entry. Throws what failed; nothing changes before the backend
  // accepts.
  QCoro::Task<void> _signInAs(QString address, QString user, QString pass, bool freshChoices);
  // After a successful sign-in call: the session, the network configuration, the saved entry.
  QCoro::Task<void> _completeSignIn(LoginSession session);
  QCoro::Task<void> _saveServicePassword(QString id, QString value);
  QCoro::Task<void> _loadPostLoginNetworkConfig();
  void _autoSelectSingleNode() { _connection.autoSelectSingleNode(_session.liInfo()); }

  // The steps of connecting. An attempt's token is cancelled by whoever takes the controller over
  // (the watchdog, a disconnect, a sign-in) and by dispose; each step checks it after every wait
  // and, once it is cancelled, leaves everything to whoever holds the controller now.
  struct ConnectPlan {
    LiNode node;
    VpnProtocol protocol = VpnProtocol::autoSelect;
    LiNode connectNode;  // the node as the engine gets it
  };
  // The node and protocol, or none when a precondition fails (shown in lastError).
  std::optional<ConnectPlan> _planConnect();
  QCoro::Task<bool> _checkConnectRights(CancelToken attempt);
  // Makes the controller busy with the attempt and probes the network; false when it ends there.
  QCoro::Task<bool> _beginAttempt(CancelToken attempt);
  QCoro::Task<void> _fetchAttemptNetworkConfig(CancelToken attempt, LiNode node);
  std::optional<QString> _routeTableUrl() const;
  QCoro::Task<void> _downloadAttemptRouteTable(CancelToken attempt);
  // Leak protection, then the engine's connect call. Throws what ends the attempt.
  QCoro::Task<void> _askEngineToConnect(CancelToken attempt, ConnectPlan plan);
  // From the engine's final state to what the screens show of it.
  QCoro::Task<void> _settleAttempt(CancelToken attempt, ConnectPlan plan);
  QCoro::Task<void> _takeEngineFailure(CancelToken attempt, VpnStatus outcome);
  // What a connected tunnel needs: the node chosen, the network configuration, the routes.
  QCoro::Task<void> _applyConnectedTunnel(CancelToken attempt, ConnectPlan plan);
  QCoro::Task<void> _applyAttemptDefaultRoute(CancelToken attempt);
  // The failure handler and the attempt's end.
  QCoro::Task<void> _endAttempt(CancelToken attempt, std::exception_ptr failed,
                                bool engineTookConnect);
  LiNode _buildConnectNode(const LiNode& node, VpnProtocol protocol) const;
  static NetworkConfig _buildEffectiveNetworkConfig(VpnProtocol protocol, const LiNode& node,
                                                    const NetworkConfig& config);
  void _armConnectWatchdog();
  QCoro::Task<VpnStatus> _waitForTerminalStatus(CancelToken attempt);
  QCoro::Task<void> _resetStuckConnectingState();
  void _onConnected();
  void _startHeartbeat();
  void _stopHeartbeat();
  void _onDisconnected();

  // The steps of session upkeep.
  QCoro::Task<void> _doHeartbeat();
  void _handleHeartbeatResponse(const HeartbeatResponse& response);
  QCoro::Task<void> _refreshLi();
  QString _deviceInfo() const;
  // An address on one of the service's own hosts, which buildAuthUrl gives the credentials to.
  bool _isLiSpecialUrl(const QString& url) const;

  // Started by construction.
  QCoro::Task<void> _loadServices();
  QCoro::Task<void> _saveServices();
  QCoro::Task<void> _loadToggles();
  QCoro::Task<void> _tryAutoLogin();

  void _onStatus(VpnStatus value);
  void _applyEngineStatus(VpnStatus value);
  // An engine's "error" is shown once its report says whether traffic stays blocked, so that the
  // screens learn both together; a newer status event makes it moot.
  QCoro::Task<void> _applyEngineError(quint64 event);
  // The engine's report of a lost tunnel whose traffic it keeps blocking, as the screens show it.
  void _showTrafficBlocked(const QString& report);
  // Shows the engine's status held back during an attempt, if any.
  void _releaseHeldStatus();
  void log(const QString& message) const;
  QString text(const char* key) const;
  // A usable network probe answer: at least one address, and the first one has bytes.
  static bool _probeFoundNetwork(const QList<QHostAddress>& addresses);
  QString signInFailureText(const std::exception_ptr& error) const;
  void resetConnectionChoices();
  QStringList readAvailableProtocols() const;
  QString connectFailureText(const std::exception_ptr& error) const;
  // An engine's report: one that starts with a code ("CODE: detail") comes after a sentence a
  // user understands.
  QString engineFailureText(const QString& report) const;
  void _cancelConnectWatchdog() { _connection.cancelWatchdog(); }
  QCoro::Task<void> _onWatchdogFired();
  QCoro::Task<void> _applyBypassRoutes();
  // Tells the engine how to guard the coming tunnel; an engine without the call is passed over.
  QCoro::Task<void> _sendLeakProtection();
  void _startBypassUpdate();
  QCoro::Task<void> _keepUnreadableServices(QString text);
  QCoro::Task<void> _runLoad(bool services);
  // Once per run, after the automatic sign-in at start has worked.
  QCoro::Task<void> _connectAfterAutoSignIn();
  // Writes a stored toggle, logging "<what> failed: " when that fails.
  QCoro::Task<void> _saveToggle(PreferenceKey<bool> key, bool value, QString what);

  LiInfo readLiInfo() const { return liInfo().value_or(LiInfo{}); }
  bool hasLiInfo() const { return liInfo().has_value(); }
  bool readHasUserConfig() const { return _session.userConfig().has_value(); }
  LiNode readSelectedNode() const { return selectedNode().value_or(LiNode{}); }
  bool hasSelectedNode() const { return selectedNode().has_value(); }
  NetworkConfig readNetworkConfig() const { return networkConfig().value_or(NetworkConfig{}); }
  bool hasNetworkConfig() const { return networkConfig().has_value(); }
  QString readStatusName() const { return vpnStatusName(status()); }
  QString readLastError() const { return _lastError.value_or(QString()); }
  QString readLogUploadResult() const { return logUploadResult().value_or(QString()); }
  VersionInfo readVersionInfo() const { return versionInfo().value_or(VersionInfo{}); }
  bool hasVersionInfo() const { return versionInfo().has_value(); }

  SessionPart _session;
  ConnectionPart _connection;
  UpkeepPart _upkeep;
  RoutingPart _routing;
  DiagnosticsPart _diagnostics;
  QMetaObject::Connection _statusSubscription;
  AppLocale _locale = AppLocale::zh;
  std::optional<QString> _lastError;
  // Numbers the engine's status events: an error's report that comes after a newer event is old.
  quint64 _statusEvents = 0;
  bool _externalControlEnabled = false;
  bool _connectAtStart = false;
  bool _messageNotifications = true;
  // The automatic sign-in at start worked in this run.
  bool _autoSignedIn = false;
  PreferencesStore* _preferences;
  SecureStore* _secureStore;
  bool _disposed = false;
  bool _servicesLoaded = false;
  bool _togglesLoaded = false;
  // Set when an unreadable saved list could not be kept aside: saving would then destroy it.
  bool _savedListUnsafe = false;
};
