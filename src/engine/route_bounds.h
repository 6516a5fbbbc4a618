#pragma once

#include <QList>
#include <QStringList>

#include "engine/ip_prefix.h"

// Routes from outside - the service's network configuration and route table, a gateway's pushed
// routes - go into the tunnel only within bounds: never the default route or a half of all
// addresses (either would take all traffic with split routing on, and a full tunnel has its own
// default route), and never a block inside a network this machine is on, which would take the
// user's own LAN. A wider block that holds a local network is kept: the main table, asked first,
// keeps the local network itself outside the tunnel.
struct BoundedRoutes {
  QList<IpPrefix> kept;
  QStringList dropped;  // each "BLOCK (why)", to be logged
};

BoundedRoutes boundRoutes(const QList<IpPrefix>& routes, const QList<IpPrefix>& localNetworks);
