/*
 * Runs an SSL tunnel as a TunnelBackend, turning the events of an SslTunnel into the backend's
 * signals. start() records the link in the undo journal, connects the tunnel's signals and starts
 * it; once established, the gateway's settings are checked and passed on as a TunnelInterface. One
 * timer copies the tunnel's counters for counters() to report, and another limits how long a stall
 * may last before the session is reported lost. stop() ends both timers, closes the tunnel and
 * removes the journal entry.
 */
#include "engine/linux/ssl_backend.h"

#include <QJsonObject>
#include <QPointer>

namespace {

constexpr int kStatisticsIntervalMs = 1000;

IpPrefix fromIpv4(const Ipv4Prefix& prefix) {
  return IpPrefix{IpAddress::v4(prefix.address), prefix.length};
}

}  // namespace

SslBackend::SslBackend(Settings settings, UndoJournal& journal, QObject* parent)
    : TunnelBackend(parent), _settings(std::move(settings)), _journal(journal) {
  _statistics.setInterval(kStatisticsIntervalMs);
  connect(&_statistics, &QTimer::timeout, this, [this] {
    if (_tunnel) _counters = _tunnel->counters();
  });
  _stallLimit.setSingleShot(true);
  // With a reconnect timeout of 300 s and a dead peer time of 30 s the limit is 330000 ms, and the
  // message below says 330 s.
  _stallLimit.setInterval((_settings.reconnectTimeoutS + _settings.deadPeerSeconds) * 1000);
  connect(&_stallLimit, &QTimer::timeout, this, [this] {
    emit lost(QStringLiteral("SSL_SERVER_LOST"),
              QStringLiteral("The server stopped answering and the session could not be got back "
                             "within %1 s. Connect again.")
                  .arg(_stallLimit.interval() / 1000));
  });
}

// A destructor cannot await close(), so a tunnel still present is stopped directly. After a
// completed stop() both members are empty and nothing is left to do.
SslBackend::~SslBackend() {
  if (_tunnel) _tunnel->stop();
  if (_linkEntry) _journal.forget(_linkEntry);
}

void SslBackend::start(const ConnectRequest& request, const IpAddress& endpoint, quint32 mark) {
  // The tun device goes with the library's file; recorded all the same, like every change.
  _linkEntry =
      _journal.record(QStringLiteral("link"), {{QStringLiteral("name"), _settings.interfaceName}});
  _tunnel = std::make_unique<SslTunnel>();
  SslTunnel* tunnel = _tunnel.get();
  // An MTU of 0 skips the check and is passed on as it is.
  connect(tunnel, &SslTunnel::established, this, [this](const SslTunnel::IpInfo& info) {
    // Held to the bounds the service's own configuration is held to.
    if (info.mtu != 0 &&
        (info.mtu < engine_requests::kMinMtu || info.mtu > engine_requests::kMaxMtu)) {
      emit failed(QStringLiteral("INVALID_MTU"),
                  QStringLiteral("The gateway asked for an MTU of %1, which is not between %2 and "
                                 "%3; the tunnel was not set up.")
                      .arg(info.mtu)
                      .arg(engine_requests::kMinMtu)
                      .arg(engine_requests::kMaxMtu));
      return;
    }
    TunnelInterface interface;
    interface.name = _settings.interfaceName;
    interface.addresses = {fromIpv4(info.address)};
    interface.addresses += info.addresses6;
    interface.mtu = info.mtu;
    for (const Ipv4Prefix& route : info.routes) interface.routes.append(fromIpv4(route));
    interface.routes += info.routes6;
    for (const QString& server : info.dnsServers) {
      // A server that does not parse as an IP address is left out without failing the tunnel.
      if (const auto address = IpAddress::parse(server)) interface.dnsServers.append(*address);
    }
    interface.domains = info.domains;
    interface.transport = QStringLiteral("ssl-tls");
    _statistics.start();
    // Receivers get the interface's settings before they hear that the tunnel is established.
    emit interfaceReady(interface);
    emit established();
  });
  connect(tunnel, &SslTunnel::failed, this, &TunnelBackend::failed);
  connect(tunnel, &SslTunnel::ended, this, &TunnelBackend::lost);
  connect(tunnel, &SslTunnel::stalled, this, [this] {
    _stallLimit.start();
    emit stalled();
  });
  connect(tunnel, &SslTunnel::recovered, this, [this] {
    _stallLimit.stop();
    emit recovered();
  });
  SslTunnel::Settings settings;
  settings.server = request.server;
  settings.address = endpoint.toString();
  settings.port = request.port;
  settings.cookie = request.cookie;
  settings.interfaceName = _settings.interfaceName;
  settings.extraRoots = _settings.extraRoots;
  settings.connectTimeoutMs = _settings.connectTimeoutMs;
  settings.reconnectTimeoutS = _settings.reconnectTimeoutS;
  settings.deadPeerSeconds = _settings.deadPeerSeconds;
  settings.mark = mark;
  // Started last, so that no signal can come before its connection is made.
  tunnel->start(settings);
}

QCoro::Task<void> SslBackend::stop() {
  // The backend may be destroyed while close() is awaited; after that, touching a member would be
  // use of freed memory, so the guard is checked first.
  QPointer<SslBackend> self(this);
  _statistics.stop();
  _stallLimit.stop();
  if (_tunnel) co_await _tunnel->close();
  if (!self) co_return;
  _tunnel.reset();
  // The entry is zeroed as it is forgotten, so the destructor does not forget it again.
  if (_linkEntry) _journal.forget(std::exchange(_linkEntry, 0));
}

// Reports the copy made by the timer, which can be about a second old, and does not ask the
// tunnel.
TunnelCounters SslBackend::counters() {
  TunnelCounters counters;
  counters.rxBytes = _counters.rxBytes;
  counters.txBytes = _counters.txBytes;
  counters.lastReceived = _counters.lastReceived;
  counters.transport = _counters.dtls ? QStringLiteral("ssl-dtls") : QStringLiteral("ssl-tls");
  return counters;
}

// The limit runs from the change of network, so a reconnect that does not succeed ends in lost();
// recovered stops it. Without a tunnel there is nothing to reconnect.
void SslBackend::networkChanged() {
  if (!_tunnel) return;
  _stallLimit.start();
  _tunnel->reconnect();
}
