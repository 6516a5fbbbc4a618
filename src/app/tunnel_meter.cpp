/*
 * Turns the engine's statistics into the figures of a running tunnel: byte counts, rates,
 * addresses and time up. _follow runs the timer while the controller is connected and the meter is
 * active. A tick moves the shown time and, unless a question is still open, starts _ask, which
 * passes its answer to _take. There the counters are stored and compared with the previous sample
 * to give the rates. Wall time serves the time up, while _clock measures the spans between
 * samples.
 */
#include "app/tunnel_meter.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/log/diagnostic_log.h"
#include "core/services/channel.h"
#include "core/state/app_controller.h"

namespace {

const QString kSource = QStringLiteral("TunnelMeter");
// Answers closer together than this say little about a rate: the older one stays the base.
constexpr qint64 kShortestRateSpanMs = 200;
constexpr double kStep = 1024.0;

}  // namespace

TunnelMeter::TunnelMeter(QObject* parent) : QObject(parent) {
  _timer.setInterval(kInterval);
  connect(&_timer, &QTimer::timeout, this, &TunnelMeter::_tick);
  _clock.start();
}

TunnelMeter::~TunnelMeter() = default;

void TunnelMeter::setController(AppController* controller) {
  if (controller == _controller) return;
  // The old controller's signals are cut first, so that it can no longer drive _follow once
  // another takes its place.
  for (const QMetaObject::Connection& connection : std::as_const(_connections))
    disconnect(connection);
  _connections.clear();
  _controller = controller;
  if (controller) {
    _connections.append(
        connect(controller, &AppController::statusChanged, this, &TunnelMeter::_follow));
    _connections.append(
        connect(controller, &AppController::selectedNodeChanged, this, &TunnelMeter::changed));
    _connections.append(
        connect(controller, &AppController::selectedProtocolChanged, this, &TunnelMeter::changed));
    // The controller goes when the window closes: so does the polling.
    _connections.append(connect(controller, &QObject::destroyed, this, &TunnelMeter::_follow));
  }
  _follow();
  emit controllerChanged();
  emit changed();
}

void TunnelMeter::setActive(bool value) {
  if (value == _active) return;
  _active = value;
  emit activeChanged();
  _follow();
}

void TunnelMeter::_follow() {
  const bool connected =
      _controller && !_controller->isDisposed() && _controller->status() == VpnStatus::connected;
  if (connected != _connected) {
    _connected = connected;
    // This must come before the start time is set, because it puts _upSinceMs back to 0.
    _forgetTunnel();
    if (connected) _upSinceMs = QDateTime::currentMSecsSinceEpoch();
    _nowMs = QDateTime::currentMSecsSinceEpoch();
    emit changed();
  }
  const bool wanted = connected && _active;
  // The timer itself records whether polling runs, so a repeated status signal neither restarts it
  // nor drops the rate base.
  if (wanted == _timer.isActive()) return;
  if (wanted) {
    // The rates start afresh: a base from before a pause would average over it.
    _previous.reset();
    _timer.start();
    // The first question goes out at once instead of one interval later.
    _tick();
  } else {
    _timer.stop();
  }
  emit pollingChanged();
}

void TunnelMeter::_forgetTunnel() {
  // An engine that could not answer for the last tunnel is asked again for the next one.
  _unanswered = false;
  _failureLogged = false;
  _upSinceMs = 0;
  _previous.reset();
  _received.reset();
  _sent.reset();
  _receiveRate.reset();
  _sendRate.reset();
  _address.clear();
  _transport.clear();
}

void TunnelMeter::_tick() {
  _nowMs = QDateTime::currentMSecsSinceEpoch();
  emit changed();  // the clock moves even when the engine is slow to answer
  // One question at a time: a slow answer makes later ticks skip theirs rather than pile them up.
  if (!_unanswered && !_asking) startDetached(_ask(), QStringLiteral("getStatistics"), kSource);
}

QCoro::Task<void> TunnelMeter::_ask() {
  if (!_controller || !_controller->vpnService) co_return;
  // The meter may be destroyed while the coroutine waits, so no member is touched after the wait
  // until `self` has been checked.
  QPointer<TunnelMeter> self(this);
  VpnService* engine = _controller->vpnService;
  _asking = true;
  std::optional<TunnelStatistics> answer;
  std::exception_ptr failure;
  try {
    QCoro::Task<TunnelStatistics> asked = engine->getStatistics();
    answer = co_await withTimeout(std::move(asked), kAnswerLimit);
  } catch (...) {
    // Kept for later, so that success and failure both pass the checks below and both clear
    // _asking.
    failure = std::current_exception();
  }
  if (!self) co_return;
  _asking = false;
  // Hidden or down meanwhile: the answer is of no use now.
  if (!_timer.isActive()) co_return;
  if (failure) {
    // This stops the questions until _forgetTunnel runs; after other failures the next tick asks
    // again.
    if (isNotImplemented(failure)) _unanswered = true;
    // Once per tunnel: asked every second, it would fill the log.
    if (!_failureLogged) {
      _failureLogged = true;
      logDiagnostic(QStringLiteral("getStatistics failed: ") + errorText(failure), kSource);
    }
    co_return;
  }
  if (answer) _take(*answer);
}

void TunnelMeter::_take(const TunnelStatistics& statistics) {
  // The status poll tells the controller of a change; until then there is nothing to count.
  if (statistics.state != VpnStatus::connected) return;
  // The engine's own start time replaces the moment at which _follow noticed the connection.
  if (statistics.connectedSince && *statistics.connectedSince > 0)
    _upSinceMs = *statistics.connectedSince;
  _address = statistics.addresses.isEmpty() ? statistics.address.value_or(QString())
                                            : statistics.addresses.join(QStringLiteral(", "));
  _transport = statistics.transport.value_or(QString());
  _received = statistics.rxBytes;
  _sent = statistics.txBytes;

  const qint64 at = _clock.elapsed();
  const Sample now{_received.value_or(0), _sent.value_or(0), at};
  // The new counts are shown, but the base stays. With a base at 1000 ms, an answer at 1150 ms
  // gives no rate, and one at 2000 ms is measured over the full 1000 ms.
  if (_previous && at - _previous->atMs < kShortestRateSpanMs) {
    emit changed();
    return;
  }
  if (_previous) {
    const double seconds = static_cast<double>(at - _previous->atMs) / 1000.0;
    // A counter that went back (the engine counts afresh) gives no rate this time.
    const auto rate = [seconds](const std::optional<qint64>& count,
                                qint64 before) -> std::optional<double> {
      // A missing count gives no rate either. Otherwise 3000 bytes after 1000, two seconds apart,
      // give 1000 bytes per second.
      if (!count || *count < before) return std::nullopt;
      return static_cast<double>(*count - before) / seconds;
    };
    _receiveRate = rate(_received, _previous->received);
    _sendRate = rate(_sent, _previous->sent);
  }
  _previous = now;
  emit changed();
}

QString TunnelMeter::elapsed() const {
  if (!_connected || _upSinceMs <= 0) return QString();
  // A start time later than _nowMs gives a negative span, which clockText shows as 00:00:00.
  return clockText((_nowMs - _upSinceMs) / 1000);
}

QString TunnelMeter::nodeName() const {
  if (!_controller || !_controller->selectedNode()) return QString();
  return _controller->selectedNode()->name;
}

QString TunnelMeter::protocolName() const {
  if (!_controller) return QString();
  // A protocol the user chose wins; under autoSelect the selected node's own protocol is named.
  if (_controller->selectedProtocol() != VpnProtocol::autoSelect)
    return vpnProtocolName(_controller->selectedProtocol());
  return _controller->selectedNode() ? _controller->selectedNode()->protocolName() : QString();
}

QString TunnelMeter::byteText(qint64 bytes) {
  static const QString units[] = {QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB"),
                                  QStringLiteral("TB")};
  if (bytes < 1024) return QString::number(std::max<qint64>(bytes, 0)) + QStringLiteral(" B");
  double value = static_cast<double>(bytes);
  // From 1024 bytes up the loop runs at least once, so the index is valid when it is used. For
  // 1048550 bytes the first division gives about 1023.97, which is divided again and shows as "1.0
  // MB". Values past the last unit stay in TB.
  int unit = -1;
  // A value that would show as "1024.0" takes the next unit.
  while (unit < 3 && value >= kStep - 0.05) {
    value /= kStep;
    ++unit;
  }
  return QString::number(value, 'f', 1) + QLatin1Char(' ') + units[unit];
}

QString TunnelMeter::rateText(double bytesPerSecond) {
  // Far beyond any link, and still inside qint64.
  constexpr double kMost = 1e18;
  // The clamp comes before the cast, since converting a double outside the range of qint64 is
  // undefined.
  const double rounded = std::round(std::clamp(bytesPerSecond, 0.0, kMost));
  return byteText(static_cast<qint64>(rounded)) + QStringLiteral("/s");
}

QString TunnelMeter::clockText(qint64 seconds) {
  const qint64 s = std::max<qint64>(seconds, 0);
  const auto two = [](qint64 value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
  };
  // Hours are not wrapped into days: 90061 seconds show as 25:01:01.
  return two(s / 3600) + QLatin1Char(':') + two(s / 60 % 60) + QLatin1Char(':') + two(s % 60);
}
