#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "engine/engine_requests.h"
#include "engine/ip_prefix.h"

// What a backend's tunnel interface is, once it exists.
struct TunnelInterface {
  QString name;
  QList<IpPrefix> addresses;    // WireGuard: the client's; SSL VPN: what the server assigned
  int mtu = 0;                  // 0: the engine's default
  QList<IpPrefix> routes;       // pushed by the server (SSL VPN), besides the client's
  QList<IpAddress> dnsServers;  // pushed by the server
  QStringList domains;          // pushed by the server: search and split-DNS domains
  QString transport;            // "wireguard-kernel", "wireguard-go", "ssl-tls", "ssl-dtls"
};

// Traffic so far. Times in seconds since the epoch; 0 for none yet.
struct TunnelCounters {
  quint64 rxBytes = 0;
  quint64 txBytes = 0;
  qint64 latestHandshake = 0;  // WireGuard
  qint64 lastReceived = 0;     // when bytes last came in from the server
  QString transport;           // as in TunnelInterface, where it changed (SSL VPN over DTLS)
};

// One tunnel protocol's side of a tunnel (WireGuard, SSL VPN): it makes the interface and
// carries the traffic; the state machine and the network manager do the rest. Signals come on
// the object's thread; after stop() none follows.
class TunnelBackend : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~TunnelBackend() override = default;

  // Starts a tunnel to endpoint (the server's address, looked up already) for the request; its
  // own packets carry the firewall mark. Then interfaceReady() once the interface exists (the
  // machine's network is set up then), and established() when traffic flows; or failed() at any
  // time before established().
  virtual void start(const ConnectRequest& request, const IpAddress& endpoint, quint32 mark) = 0;
  // Ends the tunnel and removes its interface without blocking the thread.
  virtual QCoro::Task<void> stop() = 0;
  virtual TunnelCounters counters() = 0;
  // The machine's way out changed: get the tunnel through the new one.
  virtual void networkChanged() = 0;

 signals:
  void interfaceReady(const TunnelInterface& interface);
  void established();
  // Codes such as WG_HANDSHAKE_TIMEOUT, SSL_COOKIE_REJECTED; the message says what to do.
  void failed(const QString& code, const QString& message);
  // Nothing comes back from the server: the backend is getting the tunnel back.
  void stalled();
  void recovered();
  // After established(): the tunnel is gone for good (WG_PEER_LOST, SSL_SERVER_LOST).
  void lost(const QString& code, const QString& message);
};
