// Operations the management screens need beyond the service list and the report.
#include <algorithm>

#include "core/common/async.h"
#include "core/config/app_config.h"
#include "core/state/app_controller.h"

namespace {
const QString kSource = QStringLiteral("AppController");
}

// An empty password or an id the session does not know ends the call with no log line. Both
// strings are taken by value, so the coroutine keeps its own copies while the save is pending.
QCoro::Task<void> AppController::updateServicePassword(QString id, QString newPassword) {
  if (newPassword.isEmpty()) co_return;
  if (!_session.knows(id)) co_return;
  co_await _saveServicePassword(id, newPassword);
}

void AppController::startUpdateServicePassword(const QString& id, const QString& newPassword) {
  startDetached(updateServicePassword(id, newPassword), QStringLiteral("updateServicePassword"),
                kSource);
}

AboutValues AppController::aboutValues() const {
  // The fallback is used when there is no service info or the field is unset. A field that is set
  // to an empty string still wins over it.
  const auto pick = [this](const std::optional<QString> LiInfo::*field, const QString& fallback) {
    if (liInfo() && (*liInfo()).*field) return *((*liInfo()).*field);
    return fallback;
  };
  return {pick(&LiInfo::aboutDescription, text("about_orvel_desc")),
          pick(&LiInfo::aboutTeam, text("about_orvel_team")),
          pick(&LiInfo::aboutEmail, text("about_orvel_email")),
          pick(&LiInfo::aboutWebsite, build_info::website())};
}
