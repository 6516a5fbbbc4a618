#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <stdexcept>

#include "engine/linux/ipv4.h"

// A failed netlink request: the kernel's errno and what was asked.
class NetlinkError : public std::runtime_error {
 public:
  NetlinkError(int error, const QString& what);
  int error() const { return _error; }

 private:
  int _error;
};

// Routes this engine adds carry this protocol number, so that a later run finds and removes what a
// crashed one left behind without touching anyone else's routes.
inline constexpr unsigned char kEngineRouteProtocol = 151;

// Synchronous rtnetlink requests over one NETLINK_ROUTE socket (libmnl), in the calling thread's
// network namespace. Every request waits for the kernel's acknowledgement; failures throw
// NetlinkError with the kernel's errno.
class RtNetlink {
 public:
  RtNetlink();  // throws NetlinkError when the socket cannot be opened
  ~RtNetlink();
  RtNetlink(const RtNetlink&) = delete;
  RtNetlink& operator=(const RtNetlink&) = delete;

  // The interface's index, or 0 when there is none of that name.
  int linkIndex(const QString& name);
  // RTM_NEWLINK with IFLA_LINKINFO/IFLA_INFO_KIND (e.g. "wireguard"); EOPNOTSUPP when the kernel
  // has no such link type, EEXIST when the name is taken.
  void createLink(const QString& name, const QString& kind);
  // Deletes the interface; false when there was none of that name.
  bool deleteLink(const QString& name);
  void setLinkUp(int index, bool up);
  void setMtu(int index, int mtu);
  int mtu(int index);
  // IFA_LOCAL/IFA_ADDRESS with the prefix length.
  void addAddress(int index, const Ipv4Prefix& address);

  struct Route {
    Ipv4Prefix destination;  // 0.0.0.0/0 for a default route
    quint32 gateway = 0;     // 0: none (a route straight onto the interface)
    int interfaceIndex = 0;  // 0: none
    unsigned char protocol = kEngineRouteProtocol;
    quint32 table = 254;  // RT_TABLE_MAIN
    quint32 metric = 0;
    friend bool operator==(const Route&, const Route&) = default;
  };
  // Adds a route (NLM_F_CREATE | NLM_F_EXCL: EEXIST when the same route exists). A route without a
  // gateway gets link scope, one with a gateway universe scope.
  void addRoute(const Route& route);
  // Deletes the route matching destination, table, and (when set) gateway and interface; false
  // when there was none (ESRCH).
  bool deleteRoute(const Route& route);
  // Every IPv4 route of the given table (dump), whatever its protocol.
  QList<Route> routes(quint32 table = 254);
  // The main table's IPv4 default route with the lowest metric, or none.
  std::optional<Route> defaultRoute();

 private:
  struct Socket;
  Socket* _socket;
};
