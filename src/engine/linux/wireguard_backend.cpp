/*
 * Runs one WireGuard tunnel from setup to loss or stop and tells its user what happens through
 * signals. start() fills _device and hands over to the coroutine _start(), which creates and
 * configures the interface and then starts a fast timer looking for the first handshake. Once that
 * is found, a slower timer takes over and judges from the peer's counters whether anything still
 * comes back. Both timers leave their last sample in _statistics, which counters() hands out.
 * stop() may come while _start() is still waiting, so _stopped tells the coroutine to close what
 * it made.
 */
#include "engine/linux/wireguard_backend.h"

#include <QDateTime>
#include <QJsonObject>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/common/async.h"
#include "core/log/diagnostic_log.h"

namespace {

const QString kSource = QStringLiteral("Engine");
constexpr quint16 kDiscardPort = 9;

void log(const QString& message) {
  logDiagnostic(message, kSource);
}

qint64 now() {
  return QDateTime::currentSecsSinceEpoch();
}

QString endpointText(const WireGuardSettings& device) {
  const QString host = device.endpointAddress.isV6()
                           ? QLatin1Char('[') + device.endpointAddress.toString() + QLatin1Char(']')
                           : device.endpointAddress.toString();
  return host + QLatin1Char(':') + QString::number(device.endpointPort);
}

// Where a probe goes: the tunnel's first IPv4 DNS server, else the first other address of the
// client's block. Any address routed into the tunnel makes the peer receive a data packet.
IpAddress probeTarget(const ConnectRequest& request) {
  for (const IpAddress& server : request.dnsServers) {
    if (server.isV4()) return server;
  }
  for (const IpPrefix& address : request.clientAddresses) {
    if (!address.isV4()) continue;
    const quint32 network = address.network().address.toV4();
    const quint32 own = address.address.toV4();
    return IpAddress::v4(network + 1 == own ? network + 2 : network + 1);
  }
  return IpAddress();
}

}  // namespace

WireGuardBackend::WireGuardBackend(Settings settings, UndoJournal& journal, QObject* parent)
    : TunnelBackend(parent), _settings(std::move(settings)), _journal(journal) {
  _connectWatch.setInterval(_settings.connectWatchMs);
  connect(&_connectWatch, &QTimer::timeout, this, &WireGuardBackend::_watchHandshake);
  _trafficWatch.setInterval(_settings.watchIntervalMs);
  connect(&_trafficWatch, &QTimer::timeout, this, &WireGuardBackend::_watchTraffic);
}

// A device not closed by stop() removes its interface as it goes (a backstop).
WireGuardBackend::~WireGuardBackend() {
  // The interface goes before its journal entry, so that the entry covers it for as long as it
  // exists.
  _wireGuard.reset();
  if (_linkEntry) _journal.forget(_linkEntry);
  _device.privateKey.fill('\0');
}

void WireGuardBackend::start(const ConnectRequest& request, const IpAddress& endpoint,
                             quint32 mark) {
  // _device outlives the setup: _watchTraffic() configures the interface with it again when the
  // server falls silent.
  _device.privateKey = request.privateKey;
  _device.peerPublicKey = request.peerPublicKey;
  _device.endpointAddress = endpoint;
  _device.endpointPort = request.port;
  _device.persistentKeepalive = _settings.persistentKeepaliveS;
  _device.fwmark = mark;
  // Everything the routing sends into the tunnel is the peer's; IPv6 too when the tunnel has an
  // IPv6 address.
  _device.allowedIps = {IpPrefix{IpAddress::v4(0), 0}};
  if (std::any_of(request.clientAddresses.begin(), request.clientAddresses.end(),
                  [](const IpPrefix& address) { return address.isV6(); }))
    _device.allowedIps.append(*IpPrefix::parse(QStringLiteral("::/0")));
  _addresses = request.clientAddresses;
  _probeTarget = probeTarget(request);
  startDetached(_start(), QStringLiteral("WireGuard start"), kSource);
}

QCoro::Task<void> WireGuardBackend::_start() {
  QPointer<WireGuardBackend> self(this);
  const QString name = _settings.interfaceName;
  // Recorded before the interface is created: an engine that dies in between leaves an entry too
  // many rather than an interface nobody knows of.
  _linkEntry = _journal.record(QStringLiteral("link"), {{QStringLiteral("name"), name}});
  std::unique_ptr<WireGuardDevice> device;
  // The error is only kept here; it is reported below, once it is known that this object still
  // exists and was not stopped.
  QString problem;
  try {
    device = co_await createWireGuardDevice(name, _settings.kernelWireGuard, _settings.wireGuardGo);
  } catch (const std::exception& error) {
    problem = QString::fromUtf8(error.what());
  }
  // Destroyed during the wait: no member may be touched any more, only the coroutine's own locals.
  if (!self) {
    if (device) co_await device->close();
    co_return;
  }
  // stop() found _wireGuard still empty and had nothing to close, so the new device is closed
  // here, without a signal.
  if (_stopped) {
    if (device) co_await device->close();
    co_return;
  }
  if (!device) {
    emit failed(QStringLiteral("WG_SETUP_FAILED"), problem);
    co_return;
  }
  // Handed to the member before configure(), so that stop() or the destructor removes the
  // interface when configuring fails.
  _wireGuard = std::move(device);
  try {
    _wireGuard->configure(_device);
  } catch (const std::exception& error) {
    emit failed(QStringLiteral("WG_SETUP_FAILED"), QString::fromUtf8(error.what()));
    co_return;
  }
  log(QStringLiteral("WireGuard tunnel %1 (%2): endpoint %3")
          .arg(name, _wireGuard->kind(), endpointText(_device)));
  TunnelInterface interface;
  interface.name = name;
  interface.addresses = _addresses;
  interface.transport = _wireGuard->kind() == QLatin1String("kernel")
                            ? QStringLiteral("wireguard-kernel")
                            : QStringLiteral("wireguard-go");
  emit interfaceReady(interface);
  // The handshake's time limit counts from here; the time wireguard-go took to start is not part
  // of it.
  _connecting.start();
  _connectWatch.start();
}

// The first handshake is the sign that the server answers: looked for every few milliseconds, so
// that "connected" comes with the first packet, not a poll later.
void WireGuardBackend::_watchHandshake() {
  WireGuardPeerStatistics statistics;
  try {
    statistics = _wireGuard->peerStatistics();
  } catch (const std::exception& error) {
    _connectWatch.stop();
    emit failed(QStringLiteral("WG_SETUP_FAILED"), QString::fromUtf8(error.what()));
    return;
  }
  if (statistics.lastHandshake > 0) {
    _connectWatch.stop();
    // This sample is the baseline: _watchTraffic() counts only what rises above it as a sign of
    // life.
    _statistics = statistics;
    _lastReceived = now();
    _quiet.start();
    _trafficWatch.start();
    log(QStringLiteral("handshake with %1 completed").arg(endpointText(_device)));
    emit established();
    return;
  }
  if (_connecting.elapsed() >= _settings.handshakeTimeoutMs) {
    _connectWatch.stop();
    emit failed(QStringLiteral("WG_HANDSHAKE_TIMEOUT"),
                QStringLiteral("no handshake with the WireGuard server %1 within %2 s; check that "
                               "the server is reachable and that its public key is right")
                    .arg(endpointText(_device))
                    .arg(_settings.handshakeTimeoutMs / 1000.0));
  }
}

// Each tick takes at most one step. With the default settings and the last byte at 0 s, the first
// probe goes out at about 15 s, the second at 27 s, stalled() follows at 39 s and lost() at 45 s,
// each up to a tick late.
void WireGuardBackend::_watchTraffic() {
  WireGuardPeerStatistics statistics;
  try {
    statistics = _wireGuard->peerStatistics();
  } catch (const std::exception& error) {
    // A failed reading is no proof of silence: the tick is skipped, but the clocks run on.
    log(QStringLiteral("cannot read the WireGuard peer's counters: ") +
        QString::fromUtf8(error.what()));
    return;
  }
  // The handshake is compared too because wireguard-go's configure() replaces the peer, whose byte
  // count then starts from zero: 92 new bytes against an old total of 5000 would not look like a
  // rise.
  const bool heard = statistics.rxBytes > _statistics.rxBytes ||
                     statistics.lastHandshake > _statistics.lastHandshake;
  _statistics = statistics;
  if (heard) {
    _lastReceived = now();
    _quiet.restart();
    _probes = 0;
    if (_stalled || _awaitingTraffic) {
      _stalled = false;
      _awaitingTraffic = false;
      emit recovered();
    }
    return;
  }
  if (_stalled) {
    if (_sinceStall.elapsed() >= _settings.rehandshakeMs) {
      // Stopped before the signal, so that lost() is emitted once.
      _trafficWatch.stop();
      emit lost(QStringLiteral("WG_PEER_LOST"),
                QStringLiteral("the WireGuard server %1 stopped answering (nothing came back for "
                               "%2 s); check the network, or connect again later")
                    .arg(endpointText(_device))
                    .arg(now() - _lastReceived));
    }
    return;
  }
  // An expired session is probed without waiting for the quiet stretch: with the default limit a
  // handshake 211 s old counts as expired, one of 210 s does not.
  const bool sessionExpired =
      statistics.lastHandshake > 0 && now() - statistics.lastHandshake > _settings.handshakeMaxAgeS;
  if (_probes == 0 && (_quiet.elapsed() >= _settings.quietBeforeProbeMs || sessionExpired)) {
    _probe();
    _probes = 1;
    _sinceProbe.start();
    return;
  }
  if (_probes > 0 && _sinceProbe.elapsed() >= _settings.probeAnswerMs) {
    if (_probes < 2) {
      _probe();
      ++_probes;
      _sinceProbe.restart();
      return;
    }
    // Silent: a new handshake, and a packet to start it.
    _stalled = true;
    _sinceStall.start();
    log(QStringLiteral("the WireGuard server %1 is silent; trying a new handshake")
            .arg(endpointText(_device)));
    emit stalled();
    // A failure here is only logged: if nothing comes back, the rehandshake limit still ends in
    // lost().
    try {
      _wireGuard->configure(_device);
    } catch (const std::exception& error) {
      log(QStringLiteral("WireGuard reconfiguration failed: ") + QString::fromUtf8(error.what()));
    }
    _probe();
  }
}

// One byte to the discard port of an address behind the peer, sent out of the tunnel interface.
void WireGuardBackend::_probe() {
  if (!_probeTarget.isV4()) return;
  // Non-blocking, so that a full send buffer cannot hold up the thread the timers run on.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const QByteArray device = _settings.interfaceName.toLatin1();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kDiscardPort);
  target.sin_addr.s_addr = htonl(_probeTarget.toV4());
  const char byte = 0;
  // Binding comes first, and its failure skips the send: an unbound socket would follow the
  // routing table and might send the byte outside the tunnel.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.constData(), socklen_t(device.size())) !=
          0 ||
      ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
    log(QStringLiteral("cannot send a probe into the tunnel: ") +
        QString::fromLocal8Bit(std::strerror(errno)));
  ::close(fd);
}

void WireGuardBackend::networkChanged() {
  // The traffic timer runs only between the first handshake and lost() or stop(); outside that
  // time there is no session to check.
  if (!_wireGuard || !_trafficWatch.isActive()) return;
  // The packets leave by the new way at once; the server roams to it with the first of them.
  _awaitingTraffic = true;
  _probe();
  // Counting this as the first probe skips the quiet stretch: unless already stalled, silence
  // brings the second probe after 12 s and stalled() after 24 s by default.
  _probes = 1;
  _sinceProbe.start();
}

QCoro::Task<void> WireGuardBackend::stop() {
  QPointer<WireGuardBackend> self(this);
  _stopped = true;
  _connectWatch.stop();
  _trafficWatch.stop();
  // Moved into the coroutine's frame, so that the device survives the wait even if this object
  // does not.
  std::unique_ptr<WireGuardDevice> device = std::move(_wireGuard);
  if (device) co_await device->close();
  // The destructor has already dropped the journal entry in that case.
  if (!self) co_return;
  // Zeroed as it is forgotten, so that the destructor does not forget the same entry again.
  if (_linkEntry) _journal.forget(std::exchange(_linkEntry, 0));
}

// Answers from the last sample without asking the device, so the figures can be one watch interval
// old and do not move before the first handshake.
TunnelCounters WireGuardBackend::counters() {
  TunnelCounters counters;
  counters.rxBytes = _statistics.rxBytes;
  counters.txBytes = _statistics.txBytes;
  counters.latestHandshake = _statistics.lastHandshake;
  counters.lastReceived = _lastReceived;
  return counters;
}
