#include "cli/connect_monitor.h"

#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <cmath>

#include "cli/cli_text.h"
#include "core/log/diagnostic_log.h"
#include "core/state/app_controller.h"

namespace {

const QString kEvent = QStringLiteral("event");
const QString kMessage = QStringLiteral("message");

using cli_text::external;

bool isDown(VpnStatus status) {
  return status == VpnStatus::disconnected || status == VpnStatus::error;
}

}  // namespace

ConnectMonitor::ConnectMonitor(AppController* controller, const CliOutput* output, QObject* parent)
    : QObject(parent),
      _controller(controller),
      _output(output),
      _status(controller->status()),
      _lastError(controller->lastError()) {
  // Messages the controller already holds count as seen, so only later arrivals are printed.
  for (const PushMessage& message : controller->messages()) _seenMessages.insert(message.id);
  connect(controller, &AppController::changed, this, &ConnectMonitor::_onChanged);
  QPointer<ConnectMonitor> self(this);
  _observer = diagnostic_log::addObserver([self](const QString& source, const QString& message) {
    if (!self) return;
    // Entries from this object's own thread are handled at once; those from other threads are
    // queued to it, so _onLog runs on one thread only.
    if (QThread::currentThread() == self->thread()) {
      self->_onLog(source, message);
      return;
    }
    QMetaObject::invokeMethod(
        self.data(),
        [self, source, message] {
          if (self) self->_onLog(source, message);
        },
        Qt::QueuedConnection);
  });
}

ConnectMonitor::~ConnectMonitor() {
  diagnostic_log::removeObserver(_observer);
}

void ConnectMonitor::enterForeground() {
  _foreground = true;
  _lastError = _controller->lastError();
  QJsonObject event{{kEvent, QStringLiteral("connected")}};
  QString text = _output->strings().statusConnected();
  if (_controller->selectedNode()) {
    const QString protocol = vpnProtocolName(_controller->selectedProtocol());
    event.insert(QStringLiteral("node"), _controller->selectedNode()->name);
    event.insert(QStringLiteral("protocol"), protocol);
    text += QStringLiteral(": ") + external(_controller->selectedNode()->name) +
            QStringLiteral(" (") + protocol + QLatin1Char(')');
  }
  _output->result(text, event);
  if (isDown(_status)) _tunnelDown();
}

void ConnectMonitor::_tunnelDown() {
  if (_controller->trafficBlocked()) {
    if (_blocked) return;
    _blocked = true;
    const QString sentence = _output->strings().connectTrafficBlocked();
    _output->result(sentence,
                    QJsonObject{{kEvent, QStringLiteral("blocked")}, {kMessage, sentence}});
    _output->warning(_output->strings().cliBlockedHint());
    return;
  }
  const bool forced = _controller->lastError() &&
                      *_controller->lastError() == _output->strings().errForceDisconnect();
  _endCode = forced ? kForcedDisconnect : kTunnelLost;
  emit ended(*_endCode);
}

void ConnectMonitor::_printStatus(VpnStatus status) {
  const QString label = vpnStatusLabel(status, _output->locale());
  _output->result(_output->strings().settingsVpnStatus() + QStringLiteral(": ") + label,
                  QJsonObject{{kEvent, QStringLiteral("status")},
                              {QStringLiteral("status"), vpnStatusName(status)},
                              {QStringLiteral("label"), label}});
}

void ConnectMonitor::_onChanged() {
  const AppController& c = *_controller;

  // Progress in quarters: enough to see the table coming without a line per chunk.
  const int step = static_cast<int>(std::floor(c.routeDownloadProgress() * 4.0));
  if (step > _progressStep) {
    _progressStep = step;
    const int percent = step * 25;
    _output->result(
        _output->strings().connectDownloadingRoute() + QStringLiteral(": %1%").arg(percent),
        QJsonObject{{kEvent, QStringLiteral("route-progress")},
                    {QStringLiteral("percent"), percent}});
  }

  for (auto it = c.messages().crbegin(); it != c.messages().crend(); ++it) {
    if (_seenMessages.contains(it->id)) continue;
    _seenMessages.insert(it->id);
    QJsonObject event{{kEvent, QStringLiteral("message")},
                      {QStringLiteral("text"), it->textOrEmpty()}};
    QString text =
        _output->strings().messagesTitle() + QStringLiteral(": ") + external(it->textOrEmpty());
    if (it->url && !it->url->isEmpty()) {
      event.insert(QStringLiteral("url"), *it->url);
      text += QStringLiteral(" <") + external(*it->url) + QLatin1Char('>');
    }
    _output->result(text, event);
  }

  if (_foreground && c.lastError() && c.lastError() != _lastError) {
    const bool forced = *c.lastError() == _output->strings().errForceDisconnect();
    _output->error(*c.lastError(),
                   forced ? QStringLiteral("force-disconnect") : QStringLiteral("error"));
  }
  _lastError = c.lastError();

  if (c.status() != _status) {
    _status = c.status();
    _printStatus(_status);
    if (!isDown(_status)) _blocked = false;
    if (_foreground && !_stopping && !_endCode && isDown(_status)) _tunnelDown();
  }
}

void ConnectMonitor::_onLog(const QString& source, const QString& message) {
  if (source == QLatin1String("Heartbeat") &&
      message.startsWith(QLatin1String("heartbeat action="))) {
    // Takes the characters up to the first space: "heartbeat action=renew ttl=5" yields "renew".
    // An empty action is reported as "confirm".
    static const QRegularExpression actionPattern(QStringLiteral("^heartbeat action=(\\S*)"));
    QString action = actionPattern.match(message).captured(1);
    if (action.isEmpty()) action = QStringLiteral("confirm");
    _output->result(
        QStringLiteral("heartbeat: ") + external(action),
        QJsonObject{{kEvent, QStringLiteral("heartbeat")}, {QStringLiteral("action"), action}});
    return;
  }
  // The controller's own heartbeat notes: failures and what it did about them.
  if (source == QLatin1String("AppController") && message.startsWith(QLatin1String("heartbeat"))) {
    _output->result(external(message),
                    QJsonObject{{kEvent, QStringLiteral("heartbeat-note")}, {kMessage, message}});
  }
}
