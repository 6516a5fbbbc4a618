#include "app/tray_icon.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

#include "core/models/vpn_status.h"
#include "core/state/app_controller.h"

namespace {

// The order is the index into the colour table of shieldIcon(): grey, amber, green, red.
enum class Look { idle, busy, up, failed };

// The busy flag counts only while the tunnel is down: connected stays up even if the controller is
// busy, while an error with a new attempt running shows as busy rather than failed.
Look lookOf(VpnStatus status, bool busy) {
  switch (status) {
    case VpnStatus::connected:
      return Look::up;
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
      return Look::busy;
    case VpnStatus::error:
      return busy ? Look::busy : Look::failed;
    case VpnStatus::disconnected:
      break;
  }
  return busy ? Look::busy : Look::idle;
}

// A shield in the state's colour, drawn at the sizes trays ask for.
QIcon shieldIcon(Look look) {
  static const QColor colours[] = {QColor(0x8a, 0x94, 0xa6), QColor(0xf2, 0xb2, 0x33),
                                   QColor(0x3c, 0xc4, 0x80), QColor(0xe5, 0x48, 0x4d)};
  const QColor colour = colours[static_cast<int>(look)];
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // All points are fractions of the size, so one outline serves every size.
    const qreal s = size;
    QPainterPath shield;
    shield.moveTo(s * 0.5, s * 0.06);
    shield.lineTo(s * 0.88, s * 0.2);
    shield.cubicTo(s * 0.88, s * 0.58, s * 0.72, s * 0.82, s * 0.5, s * 0.95);
    shield.cubicTo(s * 0.28, s * 0.82, s * 0.12, s * 0.58, s * 0.12, s * 0.2);
    shield.closeSubpath();
    painter.fillPath(shield, colour);
    // The outline is a 24th of the size but at least one pixel: 1 at size 16, 2 at size 48.
    painter.setPen(QPen(QColor(0, 0, 0, 110), qMax(1.0, s / 24)));
    painter.drawPath(shield);
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

TrayIcon::TrayIcon(Texts texts, Actions actions, QObject* parent)
    : QObject(parent),
      _texts(std::move(texts)),
      _actions(std::move(actions)),
      _menu(std::make_unique<QMenu>()),
      _icon(std::make_unique<QSystemTrayIcon>()) {
  // Tells, never acts: the state and the node at a glance.
  _state = _menu->addAction(QString());
  _state->setEnabled(false);
  _menu->addSeparator();
  _show = _menu->addAction(QString(), this, [this] { _actions.showWindow(); });
  _menu->addSeparator();
  _connect = _menu->addAction(QString(), this, [this] {
    if (_controller) _controller->startConnect();
  });
  _disconnect = _menu->addAction(QString(), this, [this] {
    if (_controller) _controller->startDisconnect();
  });
  _menu->addSeparator();
  _quit = _menu->addAction(QString(), this, [this] { _actions.quit(); });
  _icon->setContextMenu(_menu.get());
  connect(_icon.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
              _actions.showWindow();
          });
  refresh();
  _icon->show();
}

// Members go in reverse order of declaration, so the icon is destroyed before the menu it points
// to.
TrayIcon::~TrayIcon() = default;

bool TrayIcon::available() {
  // Tray icons need the widgets' application object. Without a session bus of the user's own,
  // asking for a tray would have the bus library start one that outlives us (autolaunch); a
  // desktop with a tray always has one.
  return qobject_cast<QApplication*>(QCoreApplication::instance()) &&
         !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
         QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::setController(AppController* controller) {
  // The former controller must not go on refreshing an icon that now shows another one.
  if (_controller) disconnect(_controller, nullptr, this, nullptr);
  _controller = controller;
  if (_controller) connect(_controller, &AppController::changed, this, &TrayIcon::refresh);
  refresh();
}

QString TrayIcon::tunnelNodeName(const AppController& controller) {
  const VpnStatus status = controller.status();
  const bool atStake = status == VpnStatus::connected || status == VpnStatus::connecting ||
                       status == VpnStatus::disconnecting ||
                       controller.activity() == AppController::Activity::connecting;
  if (!atStake) return QString();
  if (controller.selectedNode()) return controller.selectedNode()->name;
  const QList<LiNode> nodes = controller.availableNodes();
  return nodes.isEmpty() ? QString() : nodes.constFirst().name;
}

QIcon TrayIcon::iconFor(VpnStatus status, bool busy) {
  return shieldIcon(lookOf(status, busy));
}

void TrayIcon::refresh() {
  const VpnStatus status = _controller ? _controller->status() : VpnStatus::disconnected;
  const Look look = lookOf(status, _controller && _controller->busy());
  if (_shownState != static_cast<int>(look)) {
    _shownState = static_cast<int>(look);
    _icon->setIcon(shieldIcon(look));
  }
  // Each change is a message to the tray: only what changed is sent.
  const QString tip = _actions.toolTip();
  if (_icon->toolTip() != tip) _icon->setToolTip(tip);
  QString stateLine = _texts(QStringLiteral("status_") + vpnStatusName(status));
  const QString node = _controller ? tunnelNodeName(*_controller) : QString();
  if (!node.isEmpty()) stateLine += QStringLiteral(" · ") + node;
  // A menu label takes "&" for a shortcut mark: a node's name is shown as it is.
  stateLine.replace(QLatin1Char('&'), QStringLiteral("&&"));
  _state->setText(stateLine);
  _show->setText(_texts(QStringLiteral("tray_show")));
  _connect->setText(_texts(QStringLiteral("tray_connect")));
  _disconnect->setText(_texts(QStringLiteral("tray_disconnect")));
  _quit->setText(_texts(QStringLiteral("tray_quit")));
  const bool signedIn = _controller && _controller->loggedIn();
  const bool engineReady = !_actions.canConnect || _actions.canConnect();
  _connect->setEnabled(signedIn && engineReady && !_controller->busy() &&
                       (status == VpnStatus::disconnected || status == VpnStatus::error));
  // A lost tunnel whose traffic stays blocked is ended here too: that lifts the block.
  _disconnect->setEnabled(_controller &&
                          (status == VpnStatus::connected || status == VpnStatus::connecting ||
                           _controller->trafficBlocked()));
}
