/*
 * Sorts the proposed routes, in their order, into kept ones and dropped ones with a reason; the
 * two length checks need no local network.
 */
#include "engine/route_bounds.h"

BoundedRoutes boundRoutes(const QList<IpPrefix>& routes, const QList<IpPrefix>& localNetworks) {
  BoundedRoutes result;
  for (const IpPrefix& route : routes) {
    QString why;
    if (route.length == 0) {
      why = QStringLiteral("the default route");
    } else if (route.length == 1) {
      why = QStringLiteral("half of all addresses");
    } else {
      for (const IpPrefix& local : localNetworks) {
        if (local.covers(route)) {
          why = QStringLiteral("inside the local network ") + local.network().toString();
          break;
        }
      }
    }
    if (why.isEmpty()) {
      result.kept.append(route);
    } else {
      result.dropped.append(QStringLiteral("%1 (%2)").arg(route.toString(), why));
    }
  }
  return result;
}
