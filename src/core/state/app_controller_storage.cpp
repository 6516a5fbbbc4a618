// The saved service list and the stored toggles: loading them at start, and saving them.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/log/diagnostic_log.h"
#include "core/state/app_controller.h"

namespace {
const QString kSource = QStringLiteral("AppController");
// How many distinct unreadable saved lists are kept aside.
constexpr int kMaxUnreadableKept = 5;
}  // namespace

// Reads the stored list, fills the session from it and then tries the automatic sign-in. A list
// that cannot be read is first handed to _keepUnreadableServices, and its failure then goes to the
// outer handler, which logs it. In that case the automatic sign-in is skipped.
QCoro::Task<void> AppController::_loadServices() {
  // The controller may be destroyed while a read or write is pending. The QPointer turns null
  // then, so it is tested after resuming and before a member is touched.
  QPointer<AppController> self(this);
  const qsizetype countBefore = _session.services().size();
  bool appended = false;
  try {
    const auto text = co_await _preferences->read(storage_keys::savedServices);
    if (!self) co_return;
    if (text && !text->isEmpty()) {
      // C++ allows no co_await inside a catch handler, so the failure is stored here and dealt
      // with after the handler has ended.
      std::exception_ptr parseFailure;
      try {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError) {
          throw FormatError(QStringLiteral("saved services are not JSON: ") +
                            parseError.errorString());
        }
        if (!doc.isArray()) throw FormatError(QStringLiteral("saved services are not a list"));
        // The session's list is replaced only once the text has proved to be a JSON array, so text
        // that is not JSON leaves it as it was. From here on a failure leaves a partial list: with
        // three entries of which the second is not an object, the first stays, the third is not
        // read, and the whole text is kept aside.
        _session.setServices({});
        appended = true;
        for (const QJsonValue item : doc.array()) {
          if (!item.isObject())
            throw FormatError(QStringLiteral("a saved service is not an object"));
          _session.appendService(ServiceEntry::fromJson(item.toObject()));
        }
      } catch (...) {
        parseFailure = std::current_exception();
      }
      if (parseFailure) {
        // Kept aside before anything can save over the stored text.
        co_await _keepUnreadableServices(*text);
        // Sends the original parse error to the outer handler. _keepUnreadableServices catches its
        // own failures, so they cannot take the place of this one.
        std::rethrow_exception(parseFailure);
      }
      if (!self) co_return;
      notifyListeners();
    }
    // Also reached when nothing is stored or the stored text is empty.
    co_await _tryAutoLogin();
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("loadServices failed: ") + errorText(std::current_exception()));
    // The entries read before the failing one stay and are shown.
    if (appended || _session.services().size() != countBefore) notifyListeners();
  }
}

// Adds the text to a JSON array of unreadable lists stored under its own key. It does not throw:
// on failure it sets _savedListUnsafe, which makes _saveServices refuse to overwrite the only
// remaining copy.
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
        // A stored value that is not a JSON array becomes the first element as plain text, so
        // writing the new array does not lose it.
        kept.append(*existing);
      }
    }
    // A text already kept is not added again and holds its place, so starting repeatedly with the
    // same bad list does not push out the others. With five kept, a sixth distinct text is
    // appended and the oldest is dropped from the front.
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
  // The list is serialized before the write is awaited, so the write carries the list as it was at
  // this point. A later change to the session needs a save of its own.
  const QString text = QString::fromUtf8(_session.servicesJson());
  QPointer<AppController> self(this);
  try {
    co_await _preferences->write(storage_keys::savedServices, text);
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("saveServices failed: ") + errorText(std::current_exception()));
  }
}

// All five values are read before the first one is applied, so a read that throws leaves the
// toggles as they were. A value that was not stored takes the default of its key.
QCoro::Task<void> AppController::_loadToggles() {
  QPointer<AppController> self(this);
  try {
    const auto split = co_await _preferences->read(storage_keys::splitRoutingEnabled);
    // Tested after each read, since the next one goes through the _preferences member again.
    if (!self) co_return;
    const auto external = co_await _preferences->read(storage_keys::externalControlEnabled);
    if (!self) co_return;
    const auto allowLan = co_await _preferences->read(storage_keys::allowLocalNetwork);
    if (!self) co_return;
    const auto atStart = co_await _preferences->read(storage_keys::connectAtStart);
    if (!self) co_return;
    const auto notifications = co_await _preferences->read(storage_keys::messageNotifications);
    if (!self) co_return;
    _setToggle(_connectAtStart, atStart.value_or(storage_keys::connectAtStart.defaultValue),
               &AppController::connectAtStartChanged);
    _setToggle(_messageNotifications,
               notifications.value_or(storage_keys::messageNotifications.defaultValue),
               &AppController::messageNotificationsEnabledChanged);
    _routing.setEnabled(split.value_or(storage_keys::splitRoutingEnabled.defaultValue));
    _routing.setAllowLocalNetwork(allowLan.value_or(storage_keys::allowLocalNetwork.defaultValue));
    _setToggle(_externalControlEnabled,
               external.value_or(storage_keys::externalControlEnabled.defaultValue),
               &AppController::externalControlEnabledChanged);
    // One notification after the five values are in place, so listeners do not see a half-loaded
    // set.
    notifyListeners();
  } catch (...) {
    if (!self) co_return;
    log(QStringLiteral("loadToggles failed: ") + errorText(std::current_exception()));
  }
}

// The new value applies and listeners hear of it before the write starts. A failed write is only
// logged: the toggle keeps the new value in memory, while the stored one is not updated.
QCoro::Task<void> AppController::setExternalControlEnabled(bool value) {
  QPointer<AppController> self(this);
  _setToggle(_externalControlEnabled, value, &AppController::externalControlEnabledChanged);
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

// Logs a failed write under the given text and does not pass it on, so the setters that await it
// need no handler. The parameters are values because they must outlive the suspension.
QCoro::Task<void> AppController::_saveToggle(PreferenceKey<bool> key, bool value, QString what) {
  QPointer<AppController> self(this);
  try {
    co_await _preferences->write(key, value);
  } catch (...) {
    if (self) log(what + QStringLiteral(" failed: ") + errorText(std::current_exception()));
  }
}

// Changes the value first and stores it afterwards. No member is touched after the await, so no
// QPointer is needed here; _saveToggle guards its own log call.
QCoro::Task<void> AppController::setConnectAtStart(bool value) {
  _setToggle(_connectAtStart, value, &AppController::connectAtStartChanged);
  notifyListeners();
  co_await _saveToggle(storage_keys::connectAtStart, value, QStringLiteral("saveConnectAtStart"));
}

void AppController::startSetConnectAtStart(bool value) {
  startDetached(setConnectAtStart(value), QStringLiteral("setConnectAtStart"), kSource);
}

QCoro::Task<void> AppController::setMessageNotificationsEnabled(bool value) {
  _setToggle(_messageNotifications, value, &AppController::messageNotificationsEnabledChanged);
  notifyListeners();
  co_await _saveToggle(storage_keys::messageNotifications, value,
                       QStringLiteral("saveMessageNotifications"));
}

void AppController::startSetMessageNotificationsEnabled(bool value) {
  startDetached(setMessageNotificationsEnabled(value),
                QStringLiteral("setMessageNotificationsEnabled"), kSource);
}
