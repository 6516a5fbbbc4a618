#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QStringList>

#include "engine/ip_prefix.h"
#include "engine/tunnel_backend.h"

// The machine's side of one tunnel: the interface's addresses and MTU, the routes and rules that
// send traffic into it or around it, and DNS. Every change is recorded in the undo journal before
// it is made, so that tearDown() - or the next start after a crash - removes exactly what was
// added.
class TunnelNetwork : public QObject {
  Q_OBJECT

 public:
  struct Plan {
    QList<IpPrefix> routes;       // into the tunnel: the client's and the server's
    QList<IpAddress> dnsServers;  // in the order they are asked
    QStringList domains;          // the server's search and split-DNS domains
    bool fullTunnel = false;      // everything into the tunnel but its own packets
    QList<IpPrefix> bypass;       // around the tunnel
  };

  using QObject::QObject;
  ~TunnelNetwork() override = default;

  // Each throws ChannelError with the failing step's code: setupCode for the interface (address,
  // MTU, up), ROUTE_FAILED, DNS_FAILED. What was done before stays recorded for tearDown().
  virtual QCoro::Task<void> bringUp(TunnelInterface interface, Plan plan, QString setupCode) = 0;
  virtual QCoro::Task<void> applyConfig(QList<IpAddress> dnsServers, QList<IpPrefix> routes,
                                        int mtu) = 0;
  virtual QCoro::Task<void> setFullTunnel(bool on) = 0;
  virtual QCoro::Task<void> setBypass(QList<IpPrefix> targets) = 0;
  // Undoes every recorded step, newest first, also when one fails (that one is logged). Never
  // throws.
  virtual QCoro::Task<void> tearDown() = 0;

 signals:
  // The machine's way out changed (an uplink, its addresses, the default route).
  void changed();
};
