#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

#include "core/models/service_entry.h"
#include "core/repositories/backend_records.h"

// Who is signed in, to which service, and the saved services. The password and the user's
// configuration (which carries the WireGuard private key) stay in here: no screen reads them.
// Each setter raises the signals of the values it moved.
class SessionPart : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  const QString& liUrl() const { return _liUrl; }
  const QString& username() const { return _username; }
  const QString& token() const { return _token; }
  const QString& sessionId() const { return _sessionId; }
  const QString& password() const { return _password; }
  const std::optional<LiInfo>& liInfo() const { return _liInfo; }
  const std::optional<UserConfig>& userConfig() const { return _userConfig; }
  const QList<ServiceEntry>& services() const { return _services; }
  const QString& pendingLiUrl() const { return _pendingLiUrl; }
  bool loggedIn() const { return !_token.isEmpty(); }
  // Heartbeats and the session's own calls need both halves of the session.
  bool hasSession() const { return !_token.isEmpty() && !_sessionId.isEmpty(); }

  // The address, user and password the fields show (and a sign-in uses).
  void setIdentity(const QString& address, const QString& user, const QString& pass);
  void applySession(const LoginSession& session);
  // Forgets the session and its secrets; the fields keep showing this address and user.
  void signOut(const QString& address, const QString& user);
  // A newer service description, answered by this address.
  void adoptLiInfo(const LiInfo& info, const QString& address);
  // The network configuration's route table fills in for a service description without one.
  void adoptRouteTableUrl(const std::optional<QString>& url);
  void setLiInfo(std::optional<LiInfo> info);
  void setPendingLiUrl(const QString& address);

  // The saved services.
  void setServices(QList<ServiceEntry> entries);
  void appendService(const ServiceEntry& entry);
  // Marks the current address and user as the active saved entry (new or updated) and returns it,
  // or nothing when the fields are not filled in.
  std::optional<ServiceEntry> rememberCurrent();
  // Marks the entry with this id active and returns it (the first entry when the id is unknown);
  // nothing when the list is empty.
  std::optional<ServiceEntry> activate(const QString& id);
  bool rename(const QString& id, const QString& newUsername);
  bool remove(const QString& id);
  bool knows(const QString& id) const;
  // The newest entry for an address.
  std::optional<ServiceEntry> findByUrl(const QString& address) const;
  // The entry an automatic sign-in uses: the active one, else the first.
  std::optional<ServiceEntry> autoLoginEntry() const;
  // The list as stored.
  QByteArray servicesJson() const;

  // The saved service signed in to at start: while that runs, and after it failed or found no
  // saved password.
  const std::optional<ServiceEntry>& autoSignInEntry() const { return _autoSignInEntry; }
  bool autoSignInRunning() const { return _autoSignInRunning; }
  void beginAutoSignIn(const ServiceEntry& entry) {
    _autoSignInEntry = entry;
    _autoSignInRunning = true;
  }
  void endAutoSignIn(bool signedIn) {
    _autoSignInRunning = false;
    if (signedIn) _autoSignInEntry.reset();
  }

 signals:
  void liUrlChanged();
  void usernameChanged();
  void liInfoChanged();
  void userConfigChanged();
  void loggedInChanged();
  void servicesChanged();
  void pendingLiUrlChanged();

 private:
  void setAddressAndUser(const QString& address, const QString& user);
  void setToken(const QString& token);
  void setUserConfig(std::optional<UserConfig> config);
  // Applies an edit to the saved list, raising servicesChanged when it moved anything.
  template <typename Edit>
  auto editServices(Edit edit);

  std::optional<ServiceEntry> _autoSignInEntry;
  bool _autoSignInRunning = false;
  QString _liUrl;
  QString _username;
  QString _token;
  QString _sessionId;
  QString _password;
  std::optional<LiInfo> _liInfo;
  std::optional<UserConfig> _userConfig;
  QList<ServiceEntry> _services;
  QString _pendingLiUrl;
};
