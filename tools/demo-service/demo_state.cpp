/*
 * Holds what the listeners share: accounts, sessions by token, notification texts and the last
 * uploaded log. Orders to clients work through generation counters: a request such as
 * requestNotification() raises a counter, each session remembers the value it last saw, and its
 * next heartbeat() delivers the order when the two differ. Every session thus gets an order once,
 * without a queue per session. Notification links need setEndpoints() to have been called.
 */
#include "demo_state.h"

#include <QFile>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include "http_util.h"

namespace {

// 32 bytes in base64, the text form of WireGuard keys. The server's key and the accounts' keys are
// drawn separately, so they form no real pairs.
QString randomWireGuardKey() {
  return QString::fromLatin1(randomBytes(32).toBase64());
}

QString newUuid() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

const char* const kNotificationTexts[] = {
    "欢迎使用 Varrowmede 演示服务。这是一条由服务端推送的消息。",
    "演示节点将于今晚 23:00 进行例行维护，届时连接可能短暂中断。",
    "新的分流规则已生效：办公网段经隧道访问，其余流量直连。",
};

}  // namespace

DemoState::DemoState(const DemoOptions& options)
    : _options(options),
      _updateOffered(options.offerUpdate),
      _wireGuardServerKey(options.wireGuardPeer ? options.wireGuardPeer->serverPublicKey
                                                : randomWireGuardKey()) {
  int host = 10;
  for (const auto& account : options.accounts) {
    const QString privateKey = options.wireGuardPeer ? options.wireGuardPeer->privateKeys.value(
                                                           account.username, randomWireGuardKey())
                                                     : randomWireGuardKey();
    _accounts.append({account.username, account.password, privateKey,
                      QStringLiteral("10.77.0.%1/32").arg(host++)});
  }
}

const DemoAccount* DemoState::account(const QString& username) const {
  for (const auto& account : _accounts) {
    if (account.username == username) return &account;
  }
  return nullptr;
}

bool DemoState::checkPassword(const QString& username, const QString& password) const {
  const DemoAccount* found = account(username);
  return found && found->password == password;
}

// The id is the position in the account list plus one, which leaves 0 to mean an unknown user.
int DemoState::userId(const QString& username) const {
  for (qsizetype i = 0; i < _accounts.size(); ++i) {
    if (_accounts[i].username == username) return static_cast<int>(i) + 1;
  }
  return 0;
}

QString DemoState::signIn(const QString& username) {
  QString token = randomToken(32);
  DemoSession session;
  session.username = username;
  session.sessionId = newUuid();
  // Starting from the current generations keeps a new session from receiving orders given before
  // it signed in.
  session.disconnectSeen = _disconnectGeneration;
  session.liUpdateSeen = _liUpdateGeneration;
  session.notificationSeen = _notificationGeneration;
  _sessionsByToken.insert(token, session);
  recordIssued(QStringLiteral("token"), token);
  recordIssued(QStringLiteral("session_id"), session.sessionId);
  return token;
}

// Points at the stored session itself, so that what heartbeat() changes in it lasts.
DemoSession* DemoState::session(const QString& token) {
  if (token.isEmpty()) return nullptr;
  auto it = _sessionsByToken.find(token);
  return it == _sessionsByToken.end() ? nullptr : &it.value();
}

// All three values must belong to one session; a valid token with the session id of another
// sign-in fails.
bool DemoState::credentialsValid(const QString& username, const QString& token,
                                 const QString& sessionId) const {
  const auto it = _sessionsByToken.constFind(token);
  return it != _sessionsByToken.constEnd() && it->username == username &&
         it->sessionId == sessionId;
}

void DemoState::requestNotification(const QString& text) {
  _requestedNotificationText = text;
  ++_notificationGeneration;
}

// Gives at most one order per beat, in a fixed priority. An outstanding generation further down
// keeps its turn: with a disconnect and a requested notification both waiting, this beat
// disconnects and the next one notifies.
QJsonObject DemoState::heartbeat(DemoSession& session) {
  const int beat = ++session.heartbeats;
  if (session.disconnectSeen < _disconnectGeneration ||
      (_options.forceDisconnectAfter > 0 && beat == _options.forceDisconnectAfter)) {
    session.disconnectSeen = _disconnectGeneration;
    return {{"action", "force_disconnect"}, {"force_disconnect", true}};
  }
  // Equality makes this fire at a single beat of each session. Only this timed case raises
  // _liRevision here.
  const bool liUpdateDue = _options.liUpdateAfter > 0 && beat == _options.liUpdateAfter;
  if (session.liUpdateSeen < _liUpdateGeneration || liUpdateDue) {
    session.liUpdateSeen = _liUpdateGeneration;
    if (liUpdateDue) ++_liRevision;
    return {{"action", "li_update"}, {"force_disconnect", false}};
  }
  // Several requests between two beats collapse into one notification with the latest text.
  if (session.notificationSeen < _notificationGeneration) {
    session.notificationSeen = _notificationGeneration;
    return {{"action", "notify"},
            {"force_disconnect", false},
            {"notification", _notification(_requestedNotificationText)}};
  }
  if (_options.notifyEvery > 0 && beat % _options.notifyEvery == 0) {
    const auto count = static_cast<int>(std::size(kNotificationTexts));
    // Picked before _notification() raises the counter. The texts rotate, and requested
    // notifications move the rotation on as well.
    const QString text = QString::fromUtf8(kNotificationTexts[_notificationsSent % count]);
    return {
        {"action", "notify"}, {"force_disconnect", false}, {"notification", _notification(text)}};
  }
  return {{"action", "confirm"}, {"force_disconnect", false}};
}

QJsonObject DemoState::_notification(const QString& text) {
  ++_notificationsSent;
  // Reaching 1000 texts drops them all at once, so ids handed out earlier then have no text any
  // more.
  const QString id = newUuid();
  // Bounded: a demo that runs for days must not grow without end.
  if (_notificationTexts.size() >= 1000) _notificationTexts.clear();
  _notificationTexts.insert(id, text);
  QUrl url(_endpoints.pages + QStringLiteral("/notice"));
  url.setQuery(QUrlQuery{{QStringLiteral("id"), id}});
  return {{"id", id},
          {"text", text},
          {"url", url.toString(QUrl::FullyEncoded)},
          {"carry_credentials", true}};
}

void DemoState::storeLog(const QString& username, const QString& log) {
  _lastLogUser = username;
  _lastLog = log;
}

void DemoState::recordIssued(const QString& kind, const QString& value) {
  const QString& path = _options.issuedSecretsFile;
  // Values are compared without their kind, so one reported again under another kind is not
  // written twice.
  if (path.isEmpty() || value.isEmpty() || _recordedSecrets.contains(value)) return;
  _recordedSecrets.insert(value);
  QFile file(path);
  // Secrets in the clear: readable by the owner only.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const QJsonObject line{{"kind", kind}, {"value", value}};
  file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}
