#include "app/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include "core/log/diagnostic_log.h"
#include "core/state/app_controller.h"

namespace {

const QString kSource = QStringLiteral("DesktopNotifier");
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// The server's default display time.
constexpr int kDefaultTimeout = -1;

}  // namespace

DesktopNotifier::DesktopNotifier(AppController* controller, Text text, QObject* parent)
    : QObject(parent),
      _controller(controller),
      _text(std::move(text)),
      _lastStatus(controller->status()) {
  for (const PushMessage& message : controller->messages()) _shownMessages.insert(message.id);
  if (controller->versionInfo()) _shownVersion = controller->versionInfo()->latestVersion;
  connect(controller, &AppController::statusChanged, this, &DesktopNotifier::_onStatus);
  connect(controller, &AppController::messagesChanged, this, &DesktopNotifier::_onMessages);
  connect(controller, &AppController::versionInfoChanged, this, &DesktopNotifier::_onVersion);
}

void DesktopNotifier::_onStatus() {
  const VpnStatus previous = std::exchange(_lastStatus, _controller->status());
  const VpnStatus now = _lastStatus;
  const QString service = _controller->serviceLabel();
  if (now == VpnStatus::connected && previous != VpnStatus::connected) {
    const std::optional<LiNode>& node = _controller->selectedNode();
    _send(_text(QStringLiteral("notify_connected")),
          node ? service + QStringLiteral(" · ") + node->name : service);
    return;
  }
  // The user's own disconnect ends without an error; an engine failure or a disconnect the
  // server ordered leaves one.
  const bool wasUp = previous == VpnStatus::connected || previous == VpnStatus::disconnecting;
  const bool lost = now == VpnStatus::error ||
                    (now == VpnStatus::disconnected && _controller->lastError().has_value());
  if (wasUp && lost) {
    // A blocked loss says what the user must do; the engine's own words stay in the log.
    _send(_text(QStringLiteral("notify_connection_lost")),
          _controller->trafficBlocked() ? _text(QStringLiteral("connect_traffic_blocked"))
                                        : _controller->lastError().value_or(service));
  }
}

void DesktopNotifier::_onMessages() {
  // A message that came while the user had them silenced stays silent when they are turned on.
  const bool shown = _controller->messageNotificationsEnabled();
  for (const PushMessage& message : _controller->messages()) {
    if (_shownMessages.contains(message.id)) continue;
    _shownMessages.insert(message.id);
    if (shown) _send(_text(QStringLiteral("notify_message")), message.textOrEmpty());
  }
}

void DesktopNotifier::_onVersion() {
  const std::optional<VersionInfo>& version = _controller->versionInfo();
  if (!version || version->latestVersion == _shownVersion) return;
  _shownVersion = version->latestVersion;
  _send(_text(QStringLiteral("settings_new_version")), version->latestVersion);
}

void DesktopNotifier::_send(const QString& summary, const QString& body) {
  // Without a session of its own the bus library would launch a bus daemon that outlives us.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
  call << _text(QStringLiteral("app_title")) << uint(0) << QStringLiteral("network-vpn") << summary
       << body << QStringList() << QVariantMap() << kDefaultTimeout;
  // Fire and forget: no answer is awaited, and a desktop without the service only logs it.
  const bool sent = bus.send(call);
  if (!sent) logDiagnostic(QStringLiteral("notification not sent: ") + summary, kSource);
}
