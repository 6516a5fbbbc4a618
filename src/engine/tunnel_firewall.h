#pragma once

#include <QList>
#include <QString>

#include "engine/ip_prefix.h"

// The fail-closed firewall of a full tunnel: while the user wants all traffic through the tunnel
// (connecting, connected, reconnecting, and after the tunnel was lost unexpectedly), nothing but
// the tunnel, its own packets to its endpoint, loopback, address configuration (DHCP, router
// and neighbour discovery), the local networks when allowed and the bypass targets may leave or
// enter; DNS leaves only through the tunnel, to the tunnel's servers. Everything else is refused
// at once. It outlives a tunnel on purpose: only lift() ends it.
class TunnelFirewall {
 public:
  struct Policy {
    QString interfaceName;  // the tunnel's interface (it may not exist yet)
    quint32 mark = 0;       // on the tunnel's own packets
    IpAddress endpoint;     // also by address, port and protocol
    quint16 port = 0;
    bool tcp = false;  // the endpoint's protocol: TCP (SSL VPN), else UDP
    bool allowLocalNetworks = true;
    QList<IpPrefix> bypass;
    QList<IpAddress> dnsServers;  // the only DNS servers, and only through the tunnel
  };

  virtual ~TunnelFirewall() = default;
  // Replaces the whole policy at once (no moment with half a policy). Throws ChannelError
  // ("FIREWALL_FAILED") when it cannot be put in place.
  virtual void block(const Policy& policy) = 0;
  // Ends the block. Never throws.
  virtual void lift() = 0;
  virtual bool blocking() const = 0;
};
