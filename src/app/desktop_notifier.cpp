#include "app/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusPendingReply>
#include <QFutureWatcher>
#include <QThread>
#include <QThreadPool>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>

#include "core/log/diagnostic_log.h"
#include "core/state/app_controller.h"
#include "notifications_proxy.h"

namespace {

const QString kSource = QStringLiteral("DesktopNotifier");
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// The server's default display time.
constexpr int kDefaultTimeout = -1;

// The notification service's proxy, made once and kept for the process. Its constructor asks the
// bus daemon who owns the name and waits for the answer (up to 25 s), so it is made on a thread
// of its own, never on the window's.
std::atomic<NotificationsProxy*> notifications{nullptr};

QThreadPool* proxyMaker() {
  // One thread: the first request makes the proxy, those queued behind it find it. Never
  // destroyed, since QThreadPool's destructor would hold up the exit while a bus hangs.
  static QThreadPool* const pool = [] {
    auto* created = new QThreadPool;
    created->setMaxThreadCount(1);
    return created;
  }();
  return pool;
}

NotificationsProxy* makeNotifications(const QDBusConnection& bus, QThread* home) {
  if (NotificationsProxy* made = notifications.load()) return made;
  auto* made = new NotificationsProxy(kService, kPath, bus);
  // Its owner tracking runs on an event loop, which this thread has not: the asking thread's.
  made->moveToThread(home);
  notifications.store(made);
  return made;
}

}  // namespace

DesktopNotifier::DesktopNotifier(AppController* controller, Text text, QObject* parent)
    : QObject(parent),
      _controller(controller),
      _text(std::move(text)),
      _lastStatus(controller->status()) {
  // Messages and a version already known at construction count as shown, so only later arrivals
  // are announced. The controller must not be null here.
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
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  _waiting.append({_text(QStringLiteral("app_title")), summary, body});
  if (notifications.load()) {
    _sendWaiting();
    return;
  }
  // The proxy is on its way already: this notice goes out behind the earlier ones.
  if (_waiting.size() > 1) return;
  auto* watcher = new QFutureWatcher<NotificationsProxy*>(this);
  connect(watcher, &QFutureWatcher<NotificationsProxy*>::finished, this, [this, watcher] {
    watcher->deleteLater();
    _sendWaiting();
  });
  watcher->setFuture(QtConcurrent::run(proxyMaker(), makeNotifications, bus, thread()));
}

void DesktopNotifier::_sendWaiting() {
  NotificationsProxy* proxy = notifications.load();
  for (const Notice& notice : std::exchange(_waiting, {})) {
    // Fire and forget: no answer is awaited, and a desktop without the service only logs it. A
    // call Qt could not send fails at once, before the bus could answer.
    const QDBusPendingReply<uint> reply =
        proxy->Notify(notice.appName, uint(0), QStringLiteral("network-vpn"), notice.summary,
                      notice.body, QStringList(), QVariantMap(), kDefaultTimeout);
    if (reply.isFinished() && reply.isError())
      logDiagnostic(QStringLiteral("notification not sent: ") + notice.summary, kSource);
  }
}
