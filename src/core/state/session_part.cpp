/*
 * Holds the sign-in state and the saved services, and signals what changes in them. A sign-in
 * arrives through setIdentity and applySession, signOut takes it apart again, and rememberCurrent
 * files the current address and user in the list. The session id and password have no signal of
 * their own, so they are written before the values that do. Changes to saved entries run through
 * editServices, which compares the list before and after.
 */
#include "core/state/session_part.h"

#include <QDateTime>
#include <QJsonDocument>
#include <algorithm>

#include "core/common/ids.h"
#include "core/state/part_value.h"

namespace {
// An entry without a date counts as this moment when entries are compared.
const QDateTime kUndatedEntry(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime);
}  // namespace

// The return type is deduced, so this definition must stay above its first use, and an edit has to
// return a value even when its caller ignores it.
template <typename Edit>
auto SessionPart::editServices(Edit edit) {
  // Implicit sharing makes this copy cheap: the first change to _services detaches the list and
  // leaves this one as it was.
  const QList<ServiceEntry> before = _services;
  auto result = edit(_services);
  if (_services != before) emit servicesChanged();
  return result;
}

void SessionPart::setAddressAndUser(const QString& address, const QString& user) {
  assignValue(this, _liUrl, address, &SessionPart::liUrlChanged);
  assignValue(this, _username, user, &SessionPart::usernameChanged);
}

// Only a step between an empty and a filled token is signalled; one token replacing another is
// silent.
void SessionPart::setToken(const QString& token) {
  const bool wasLoggedIn = loggedIn();
  _token = token;
  if (loggedIn() != wasLoggedIn) emit loggedInChanged();
}

void SessionPart::setUserConfig(std::optional<UserConfig> config) {
  const bool had = _userConfig.has_value();
  _userConfig = std::move(config);
  // Only its presence is shown.
  if (_userConfig.has_value() != had) emit userConfigChanged();
}

void SessionPart::setLiInfo(std::optional<LiInfo> info) {
  assignValue(this, _liInfo, std::move(info), &SessionPart::liInfoChanged,
              [](const std::optional<LiInfo>& a, const std::optional<LiInfo>& b) {
                // Equal descriptions must also pass sameNodes to count as unchanged. When a == b
                // holds and a is set, b is set too, so both dereferences are valid.
                return a == b && (!a || sameNodes(a->nodes, b->nodes));
              });
}

void SessionPart::setPendingLiUrl(const QString& address) {
  assignValue(this, _pendingLiUrl, address.trimmed(), &SessionPart::pendingLiUrlChanged);
}

void SessionPart::setServices(QList<ServiceEntry> entries) {
  assignValue(this, _services, std::move(entries), &SessionPart::servicesChanged);
}

void SessionPart::appendService(const ServiceEntry& entry) {
  _services.append(entry);
  emit servicesChanged();
}

void SessionPart::setIdentity(const QString& address, const QString& user, const QString& pass) {
  _password = pass;
  setAddressAndUser(address, user);
}

// The token goes last, so a slot of loggedInChanged already finds the session id, configuration
// and service description of the new session.
void SessionPart::applySession(const LoginSession& session) {
  _sessionId = session.sessionId;
  setUserConfig(session.userConfig);
  setLiInfo(session.liInfo);
  setToken(session.token);
}

// The secrets go before the token: by the time loggedInChanged is raised, none of the old session
// can be read here.
void SessionPart::signOut(const QString& address, const QString& user) {
  _sessionId.clear();
  _password.clear();
  setUserConfig(std::nullopt);
  setLiInfo(std::nullopt);
  setToken(QString());
  setAddressAndUser(address, user);
}

void SessionPart::adoptLiInfo(const LiInfo& info, const QString& address) {
  setLiInfo(info);
  setAddressAndUser(address, _username);
}

void SessionPart::adoptRouteTableUrl(const std::optional<QString>& url) {
  // An absent and an empty route table address count alike, and one already there is never
  // replaced. The field is written in place, past setLiInfo, hence the signal by hand.
  if (url && !url->isEmpty() && _liInfo && _liInfo->routeTableUrl.value_or(QString()).isEmpty()) {
    _liInfo->routeTableUrl = url;
    emit liInfoChanged();
  }
}

std::optional<ServiceEntry> SessionPart::rememberCurrent() {
  if (_liUrl.isEmpty() || _username.isEmpty()) return std::nullopt;
  const auto found = std::find_if(_services.begin(), _services.end(), [this](const auto& entry) {
    return entry.liUrl == _liUrl && entry.username == _username;
  });
  const ServiceEntry entry{found != _services.end() ? found->id : newUuidV4(),
                           _liUrl,
                           _username,
                           _liInfo ? _liInfo->serviceName : QString(),
                           LocalDateTime::now(),
                           true};
  // A position, not the iterator, goes into the edit: the copy in editServices makes the list
  // detach, and found would still point into the old data. With three entries, a match on the
  // second gives 1 and no match gives 3, the size, which means append.
  const qsizetype index = found - _services.begin();
  editServices([&](QList<ServiceEntry>& services) {
    // Runs before the entry is written, or it would clear the new entry's active mark as well.
    for (ServiceEntry& other : services) {
      if (other.isActive) other = other.copyWith(std::nullopt, false);
    }
    if (index < services.size()) {
      services[index] = entry;
    } else {
      services.append(entry);
    }
    return true;
  });
  return entry;
}

std::optional<ServiceEntry> SessionPart::activate(const QString& id) {
  if (_services.isEmpty()) return std::nullopt;
  // An unknown id keeps this first entry as the answer; the check above makes first() valid.
  ServiceEntry target = _services.first();
  for (const ServiceEntry& entry : _services) {
    if (entry.id == id) {
      target = entry;
      break;
    }
  }
  editServices([&id](QList<ServiceEntry>& services) {
    for (ServiceEntry& entry : services) entry = entry.copyWith(std::nullopt, entry.id == id);
    return true;
  });
  return target;
}

// True means the id was found, not that the name differed: renaming to the same name returns true.
bool SessionPart::rename(const QString& id, const QString& newUsername) {
  return editServices([&](QList<ServiceEntry>& services) {
    for (ServiceEntry& entry : services) {
      if (entry.id != id) continue;
      entry = entry.copyWith(newUsername);
      return true;
    }
    return false;
  });
}

bool SessionPart::remove(const QString& id) {
  return editServices([&id](QList<ServiceEntry>& services) {
    return services.removeIf([&id](const ServiceEntry& entry) { return entry.id == id; }) > 0;
  });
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
    // The strict comparison lets the earlier entry win a tie, so of two undated entries the first
    // in the list is returned.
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

QByteArray SessionPart::servicesJson() const {
  // The array is joined by hand from each entry's own text; an empty list gives "[]".
  QByteArray text("[");
  for (qsizetype i = 0; i < _services.size(); ++i) {
    if (i > 0) text += ',';
    text += _services[i].toJson().toJson();
  }
  text += ']';
  return text;
}
