#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <memory>

#include "engine/engine_requests.h"
#include "engine/ip_prefix.h"
#include "engine/tunnel_backend.h"
#include "engine/tunnel_firewall.h"
#include "engine/tunnel_network.h"

// What the tunnel state machine needs of the operating system: a backend per protocol, a network
// manager per tunnel, the firewall (which outlives tunnels), name lookups and the privileges
// check.
class TunnelPlatform {
 public:
  virtual ~TunnelPlatform() = default;
  virtual std::unique_ptr<TunnelBackend> createBackend(TunnelProtocol protocol) = 0;
  virtual std::unique_ptr<TunnelNetwork> createNetwork() = 0;
  // The addresses of a host name, within the platform's time limit; empty when there are none.
  // Never blocks the calling thread.
  virtual QCoro::Task<QList<IpAddress>> lookUp(QString host) = 0;
  // Whether the engine may change the machine's network.
  virtual bool elevated() = 0;
  // The firewall mark on the tunnel's own packets, which routing keeps out of the tunnel.
  virtual quint32 mark() const = 0;
  virtual TunnelFirewall& firewall() = 0;
  // The tunnel interface's name (the firewall names it before it exists).
  virtual QString interfaceName() const = 0;
};
