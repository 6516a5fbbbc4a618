#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include "demo_options.h"

// The WireGuard node's host name: in no real DNS, only the demo's DoH endpoint knows it.
inline constexpr auto kWireGuardHost = "wg.demo.varrowmede.test";

struct DemoAccount {
  QString username;
  QString password;
  QString wireGuardPrivateKey;  // random per start, base64 of 32 bytes
  QString wireGuardAddress;
};

// One sign-in. The counters of requested orders ("generations") let an order given once reach
// every session that existed at that moment exactly once, at its next heartbeat.
struct DemoSession {
  QString username;
  QString sessionId;
  int heartbeats = 0;
  quint64 disconnectSeen = 0;
  quint64 liUpdateSeen = 0;
  quint64 notificationSeen = 0;
};

// Base URLs of the listeners, "https://127.0.0.1:PORT" (the DoH one with its path).
struct DemoEndpoints {
  QString backend;
  QString gateway;
  QString doh;
  QString pages;
};

// The service's memory: accounts, sessions, scenario switches and the last uploaded log. Nothing
// here is persisted; a restart signs everybody out.
class DemoState {
 public:
  explicit DemoState(const DemoOptions& options);

  const DemoOptions& options() const { return _options; }
  const QList<DemoAccount>& accounts() const { return _accounts; }
  const DemoEndpoints& endpoints() const { return _endpoints; }
  void setEndpoints(const DemoEndpoints& endpoints) { _endpoints = endpoints; }

  const DemoAccount* account(const QString& username) const;
  bool checkPassword(const QString& username, const QString& password) const;
  // The account's number, counted from 1 in the order of the command line; 0 when unknown.
  int userId(const QString& username) const;

  // A new session with a fresh token; returns the token.
  QString signIn(const QString& username);
  DemoSession* session(const QString& token);
  // Whether token and session id belong to one live session of username.
  bool credentialsValid(const QString& username, const QString& token,
                        const QString& sessionId) const;

  // The order for one heartbeat of the session, as the heartbeat payload ("action" and so on).
  QJsonObject heartbeat(DemoSession& session);

  void requestDisconnect() { ++_disconnectGeneration; }
  void requestLiUpdate() {
    ++_liUpdateGeneration;
    ++_liRevision;
  }
  void requestNotification(const QString& text);
  void setUpdateOffered(bool offered) { _updateOffered = offered; }
  bool updateOffered() const { return _updateOffered; }

  // Bumped by every announced description change, so that a refresh shows something new.
  int liRevision() const { return _liRevision; }

  // The text of a pushed notification by its id, for the notice page; empty when unknown.
  QString notificationText(const QString& id) const { return _notificationTexts.value(id); }

  void storeLog(const QString& username, const QString& log);
  QString lastLog() const { return _lastLog; }
  QString lastLogUser() const { return _lastLogUser; }

  // The WireGuard server's public key of this run.
  QString wireGuardServerKey() const { return _wireGuardServerKey; }

  // Appends {"kind": KIND, "value": VALUE} to the --issued-secrets file, once per value; does
  // nothing without that option. Kinds: "token", "session_id", "wireguard_private_key",
  // "gateway_cookie".
  void recordIssued(const QString& kind, const QString& value);

 private:
  QJsonObject _notification(const QString& text);

  DemoOptions _options;
  DemoEndpoints _endpoints;
  QList<DemoAccount> _accounts;
  QHash<QString, DemoSession> _sessionsByToken;
  QHash<QString, QString> _notificationTexts;
  quint64 _disconnectGeneration = 0;
  quint64 _liUpdateGeneration = 0;
  quint64 _notificationGeneration = 0;
  QString _requestedNotificationText;
  int _liRevision = 0;
  int _notificationsSent = 0;
  bool _updateOffered = false;
  QString _lastLog;
  QString _lastLogUser;
  QString _wireGuardServerKey;
  QSet<QString> _recordedSecrets;
};
