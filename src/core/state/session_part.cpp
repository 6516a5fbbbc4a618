/*
 * Holds the sign-in fields, the session a sign-in returns and the list of saved services.
 * setIdentity fills the fields and applySession stores the answer; rememberCurrent turns the
 * address, user and service name into the active saved entry, which autoLoginEntry later prefers.
 * Changes stay in memory, and servicesJson only builds the text to be stored.
 */
#include "core/state/session_part.h"

#include <QDateTime>
#include <QJsonDocument>
#include <algorithm>

#include "core/common/ids.h"

namespace {
// An entry without a date counts as this moment when entries are compared.
const QDateTime kUndatedEntry(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime);
}  // namespace

void SessionPart::setIdentity(const QString& address, const QString& user, const QString& pass) {
  _liUrl = address;
  _username = user;
  _password = pass;
}

void SessionPart::applySession(const LoginSession& session) {
  _token = session.token;
  _sessionId = session.sessionId;
  _liInfo = session.liInfo;
  _userConfig = session.userConfig;
}

// The list of saved services is left alone; only the session goes.
void SessionPart::signOut(const QString& address, const QString& user) {
  _token.clear();
  _sessionId.clear();
  _password.clear();
  _liInfo.reset();
  _userConfig.reset();
  _liUrl = address;
  _username = user;
}

void SessionPart::adoptLiInfo(const LiInfo& info, const QString& address) {
  _liInfo = info;
  _liUrl = address;
}

void SessionPart::adoptRouteTableUrl(const std::optional<QString>& url) {
  // Fills a gap only: a non-empty URL already in the service description wins, and without a
  // description the new URL is dropped.
  if (url && !url->isEmpty() && _liInfo && _liInfo->routeTableUrl.value_or(QString()).isEmpty()) {
    _liInfo->routeTableUrl = url;
  }
}

std::optional<ServiceEntry> SessionPart::rememberCurrent() {
  if (_liUrl.isEmpty() || _username.isEmpty()) return std::nullopt;
  const auto found = std::find_if(_services.begin(), _services.end(), [this](const auto& entry) {
    return entry.liUrl == _liUrl && entry.username == _username;
  });
  // A known address and user keep their id, because the key of the saved password is built from
  // it; a new pair gets a fresh UUID.
  const ServiceEntry entry{found != _services.end() ? found->id : newUuidV4(),
                           _liUrl,
                           _username,
                           _liInfo ? _liInfo->serviceName : QString(),
                           LocalDateTime::now(),
                           true};
  // The position is taken as a number before the entries change; for a pair not found it equals
  // the list's size, which selects the append below.
  const qsizetype index = found - _services.begin();
  for (ServiceEntry& other : _services) {
    if (other.isActive) other = other.copyWith(std::nullopt, false);
  }
  if (index < _services.size()) {
    _services[index] = entry;
  } else {
    _services.append(entry);
  }
  return entry;
}

std::optional<ServiceEntry> SessionPart::activate(const QString& id) {
  if (_services.isEmpty()) return std::nullopt;
  ServiceEntry target = _services.first();
  for (const ServiceEntry& entry : _services) {
    if (entry.id == id) {
      target = entry;
      break;
    }
  }
  for (ServiceEntry& entry : _services) entry = entry.copyWith(std::nullopt, entry.id == id);
  return target;
}

bool SessionPart::rename(const QString& id, const QString& newUsername) {
  for (ServiceEntry& entry : _services) {
    if (entry.id != id) continue;
    entry = entry.copyWith(newUsername);
    return true;
  }
  return false;
}

bool SessionPart::remove(const QString& id) {
  return _services.removeIf([&id](const ServiceEntry& entry) { return entry.id == id; }) > 0;
}

bool SessionPart::knows(const QString& id) const {
  return std::any_of(_services.cbegin(), _services.cend(),
                     [&id](const ServiceEntry& entry) { return entry.id == id; });
}

std::optional<ServiceEntry> SessionPart::findByUrl(const QString& address) const {
  std::optional<ServiceEntry> best;
  LocalDateTime bestDate;
  for (const ServiceEntry& entry : _services) {
    if (entry.liUrl != address) continue;
    const LocalDateTime date =
        entry.lastConnected.value_or(LocalDateTime::fromLocal(kUndatedEntry));
    // Only a strictly later date wins, so on equal dates the entry nearer the front stays. With
    // one entry undated and one from 2024, the undated one counts as 2000-01-01 and loses.
    if (!best || date > bestDate) {
      best = entry;
      bestDate = date;
    }
  }
  return best;
}

std::optional<ServiceEntry> SessionPart::autoLoginEntry() const {
  if (_services.isEmpty()) return std::nullopt;
  for (const ServiceEntry& candidate : _services) {
    if (candidate.isActive) return candidate;
  }
  return _services.first();
}

// Joins the entries' own JSON by hand: two entries give "[a,b]", an empty list gives "[]".
QByteArray SessionPart::servicesJson() const {
  QByteArray text("[");
  for (qsizetype i = 0; i < _services.size(); ++i) {
    if (i > 0) text += ',';
    text += _services[i].toJson().toJson();
  }
  text += ']';
  return text;
}
