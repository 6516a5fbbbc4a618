/*
 * Forwards calls to an AppController through a small handle that holds a reference to it and no
 * state of its own. Tests get the handle from of(), and whatever they call through it acts on the
 * real controller. This compiles only while the controller grants this class access to its private
 * members.
 */
#pragma once

#include "core/state/app_controller.h"

// The one way tests reach the controller's private steps and state setters, by their own names:
// AppControllerTestAccess::of(c)._setMessages(...). Keeping them out of the controller's public
// section leaves that section the API the screens, the window and the command-line client use.
class AppControllerTestAccess {
 public:
  // The handle is returned by value and doesn't own the controller, which must outlive it.
  static AppControllerTestAccess of(AppController& controller) {
    return AppControllerTestAccess(controller);
  }

  // Static like the function it forwards to, so it needs no controller and no of().
  static NetworkConfig _buildEffectiveNetworkConfig(VpnProtocol protocol, const LiNode& node,
                                                    const NetworkConfig& config) {
    return AppController::_buildEffectiveNetworkConfig(protocol, node, config);
  }

  CancelToken _setActivity(AppController::Activity value) { return _c._setActivity(value); }
  // Taken by value and moved on, which spares a second copy of the argument.
  void _setLastError(std::optional<QString> value) { _c._setLastError(std::move(value)); }
  void _setStatus(VpnStatus value) { _c._setStatus(value); }
  void _setServices(QList<ServiceEntry> entries) { _c._setServices(std::move(entries)); }
  void _applySession(const LoginSession& session) { _c._applySession(session); }
  void _setIdentity(const QString& address, const QString& user, const QString& pass) {
    _c._setIdentity(address, user, pass);
  }
  void _setLiInfo(std::optional<LiInfo> info) { _c._setLiInfo(std::move(info)); }
  void _signOut() { _c._signOut(); }
  void _setLogUploading(bool value) { _c._setLogUploading(value); }
  void _finishLogUpload(bool succeeded) { _c._finishLogUpload(succeeded); }
  void _setSplitRoutingEnabled(bool value) { _c._setSplitRoutingEnabled(value); }
  void _setSplitRoutes(QList<SplitRoute> routes) { _c._setSplitRoutes(std::move(routes)); }
  void _setMessages(QList<PushMessage> messages) { _c._setMessages(std::move(messages)); }
  void _setRouteDownloadProgress(double fraction) { _c._setRouteDownloadProgress(fraction); }
  void _onConnected() { _c._onConnected(); }
  // Not a coroutine itself: it passes on the controller's task, so a temporary handle may be gone
  // before that task finishes.
  QCoro::Task<void> _doHeartbeat() { return _c._doHeartbeat(); }
  QCoro::Task<void> _refreshLi() { return _c._refreshLi(); }
  QCoro::Task<void> _saveServices() { return _c._saveServices(); }
  bool _isLiSpecialUrl(const QString& url) const { return _c._isLiSpecialUrl(url); }

 private:
  explicit AppControllerTestAccess(AppController& controller) : _c(controller) {}

  // A reference member, so a handle can't be assigned to another controller.
  AppController& _c;
};
