// Session upkeep (heartbeat, service refresh) and diagnostics (report, upload, version check).
#include <QDateTime>
#include <QSysInfo>
#include <algorithm>

#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/config/app_config.h"
#include "core/i18n/app_strings.h"
#include "core/log/diagnostic_log.h"
#include "core/state/app_controller.h"

namespace {
const QString kSource = QStringLiteral("AppController");
// The log text in _doHeartbeat spells out this number, so the two have to change together.
constexpr int kFailuresBeforeNotice = 3;
}  // namespace

// The interval comes from the service info and is clamped to the allowed range, so a value of 0 or
// a very large one cannot produce a runaway or dormant timer. Without service info the minimum
// applies. The seconds are multiplied by timing.heartbeatSecond, so that value sets how long a
// counted second lasts.
void AppController::_startHeartbeat() {
  const int seconds =
      std::clamp(liInfo() ? liInfo()->heartbeatInterval : LiInfo::kMinHeartbeatSeconds,
                 LiInfo::kMinHeartbeatSeconds, LiInfo::kMaxHeartbeatSeconds);
  _upkeep.startHeartbeat(timing.heartbeatSecond * seconds, this, [this] {
    startDetached(_doHeartbeat(), QStringLiteral("heartbeat"), kSource);
  });
}

void AppController::_stopHeartbeat() {
  _upkeep.stopHeartbeat();
}

// Sends one heartbeat and acts on the reply. Without a session it does nothing, which covers a
// timer tick that arrives after the session has ended. Either a response or a failure is set after
// the try block, and both are handled only once the controller is known to exist.
QCoro::Task<void> AppController::_doHeartbeat() {
  if (!_session.hasSession()) co_return;
  QPointer<AppController> self(this);
  std::optional<HeartbeatResponse> response;
  std::exception_ptr failure;
  try {
    // Local copies stay valid for the whole request, even if the session changes while it is
    // pending.
    const QString bearer = _session.token();
    const QString device = _deviceInfo();
    const QString sessionId = _session.sessionId();
    response = co_await repository->sendHeartbeat(bearer, device, sessionId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (response) {
    // Any reply clears the count, so only failures in a row add up to the notice.
    _upkeep.resetHeartbeatFailures();
    _handleHeartbeatResponse(*response);
    co_return;
  }
  // An unreachable backend never takes the tunnel down: failures are only counted.
  const int failures = _upkeep.countHeartbeatFailure();
  log(QStringLiteral("heartbeat failed (#%1): ").arg(failures) + errorText(failure));
  // The count starts over after the notice, so a long outage repeats it after each full run of
  // failures and not at every later one.
  if (failures >= kFailuresBeforeNotice) {
    log(QStringLiteral("heartbeat unreachable after 3 attempts, keeping connection alive"));
    _upkeep.resetHeartbeatFailures();
  }
}

// Follow-up work that has to wait is started detached, so the heartbeat itself ends without
// waiting for a disconnect or a refresh.
void AppController::_handleHeartbeatResponse(const HeartbeatResponse& response) {
  switch (response.type) {
    case HeartbeatReturnType::forceDisconnect:
      log(QStringLiteral("heartbeat returned forceDisconnect, disconnecting"));
      // The error is set before the disconnect is started, so the reason is already in place when
      // the status begins to change.
      _setLastError(text("err_force_disconnect"));
      startDetached(disconnect(), QStringLiteral("disconnect"), kSource);
      notifyListeners();
      break;
    case HeartbeatReturnType::liUpdate:
      startDetached(_refreshLi(), QStringLiteral("refreshLi"), kSource);
      break;
    case HeartbeatReturnType::notification:
      // A notification without a message is dropped silently.
      if (response.message) {
        _upkeep.addMessage(*response.message);
        notifyListeners();
      }
      break;
    // Nothing is left to do: _doHeartbeat has already cleared the failure count.
    case HeartbeatReturnType::confirm:
      break;
  }
}

// Asks the current address first, then the backup domains in their listed order, and stops at the
// first that answers. If the current address fails and the first backup answers, the remaining
// backups are not tried. When all fail, the session keeps the info it had.
QCoro::Task<void> AppController::_refreshLi() {
  QPointer<AppController> self(this);
  // The addresses are copied before the first await, so the loop does not depend on service info
  // that may be replaced meanwhile.
  QStringList candidates{liUrl()};
  if (liInfo()) candidates += liInfo()->backupDomains;
  const QString bearer = _session.token();
  for (const QString& candidate : candidates) {
    std::optional<LiInfo> fresh;
    std::exception_ptr failure;
    try {
      fresh = co_await repository->refreshLiInfo(bearer, candidate);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return;
    if (fresh) {
      // The session receives the address that answered together with the info, as it may differ
      // from the one in use so far.
      _session.adoptLiInfo(*fresh, candidate);
      notifyListeners();
      co_return;
    }
    log(QStringLiteral("refreshLi failed for ") + candidate + QStringLiteral(": ") +
        errorText(failure));
  }
  log(QStringLiteral("all backup domains failed"));
}

// Joins the platform name and the system's name with a slash. Qt reports "unknown" when it cannot
// tell the system, so that text is treated like an empty one and gives the same "/unknown" ending.
QString AppController::_deviceInfo() const {
  const QString system = QSysInfo::prettyProductName().trimmed();
  if (system.isEmpty() || system.compare(QLatin1String("unknown"), Qt::CaseInsensitive) == 0) {
    log(QStringLiteral("deviceInfo failed: the operating system's version is not available"));
    return build_info::platformName() + QStringLiteral("/unknown");
  }
  return build_info::platformName() + QLatin1Char('/') + system;
}

// Builds the report from the controller's present state, one "label: value" line per item under a
// title line. No lines of the diagnostic log go into it.
QString AppController::_collectLogContent() const {
  QString report;
  const auto line = [&report](const QString& text) { report += text + QLatin1Char('\n'); };
  // The labels are the same in every interface language, so that whoever reads an uploaded
  // report reads one form.
  const AppStrings& labels = AppStrings::forLocale(AppLocale::zh);
  const auto label = [&labels](const char* key) { return labels.value(QLatin1String(key)); };
  const auto labelled = [&label, &line](const char* key, const QString& value) {
    line(label(key) + QStringLiteral(": ") + value);
  };
  line(label("report_title"));
  labelled("report_time",
           QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
  labelled("report_user", username());
  labelled("report_server", liUrl());
  labelled("report_vpn_status", vpnStatusName(status()));
  // This line appears only when a node is selected, as "name (url:port)". The last error below is
  // likewise left out when there is none.
  if (const std::optional<LiNode>& node = selectedNode()) {
    labelled("report_node", node->name + QStringLiteral(" (") + node->url + QLatin1Char(':') +
                                QString::number(node->port) + QLatin1Char(')'));
  }
  if (_lastError) labelled("report_last_error", *_lastError);
  // Only the numbers of messages and split rules are reported, not their contents.
  labelled("report_message_count", QString::number(messages().size()));
  labelled("report_split_rule_count", QString::number(splitRoutes().size()));
  labelled("report_device_info", _deviceInfo());
  return report;
}

// Drops the result of the last upload, and nothing else.
void AppController::clearLog() {
  _diagnostics.clearResult();
  notifyListeners();
}

// Does nothing while an upload runs or when nobody is signed in. Without an address the report
// goes to the current service's address.
QCoro::Task<void> AppController::uploadLog(std::optional<QString> address) {
  if (logUploading() || !loggedIn()) co_return;
  QPointer<AppController> self(this);
  // Marks the upload as running before the first await, so a second call made during the request
  // finds it running.
  _diagnostics.beginUpload();
  notifyListeners();
  const QString target = address.value_or(liUrl());
  std::exception_ptr failure;
  try {
    const QString bearer = _session.token();
    const QString report = _collectLogContent();
    const QString user = username();
    co_await repository->uploadLog(bearer, target, report, user);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) log(QStringLiteral("uploadLog failed: ") + errorText(failure));
  // Has to be reached after a failure too, or the upload would stay marked as running and block
  // later ones.
  _diagnostics.finishUpload(!failure);
  notifyListeners();
}

// Returns at once when beginVersionCheck refuses the turn. A failure is logged and passed to
// versionCheckFailed, without notifying listeners.
QCoro::Task<void> AppController::checkVersion() {
  if (!_upkeep.beginVersionCheck()) co_return;
  QPointer<AppController> self(this);
  std::optional<VersionInfo> found;
  std::exception_ptr failure;
  try {
    found = co_await repository->checkVersion(build_info::version());
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    _upkeep.versionCheckFailed();
    log(QStringLiteral("checkVersion failed: ") + errorText(failure));
    co_return;
  }
  _upkeep.setVersionInfo(found);
  notifyListeners();
}

void AppController::startUploadLog(const QString& address) {
  // An empty address becomes "no address". Passed on as an empty string, it would count as given
  // and uploadLog would not fall back to the service's address.
  std::optional<QString> target;
  if (!address.isEmpty()) target = address;
  startDetached(uploadLog(target), QStringLiteral("uploadLog"), kSource);
}

void AppController::startCheckVersion() {
  startDetached(checkVersion(), QStringLiteral("checkVersion"), kSource);
}
