#pragma once

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <QList>
#include <QString>
#include <optional>
#include <stdexcept>

#include "engine/ip_prefix.h"

// A failed netlink request: the kernel's errno and what was asked.
class NetlinkError : public std::runtime_error {
 public:
  NetlinkError(int error, const QString& what);
  int error() const { return _error; }

 private:
  int _error;
};

// Routes and rules this engine adds carry this protocol number, so that a later run finds and
// removes what a crashed one left behind without touching anyone else's.
inline constexpr unsigned char kEngineRouteProtocol = 151;

// Synchronous rtnetlink requests over one NETLINK_ROUTE socket (libmnl), in the calling thread's
// network namespace. Every request waits for the kernel's acknowledgement; failures throw
// NetlinkError with the kernel's errno. Where a family is asked for, it is AF_INET or AF_INET6
// (anything else: EAFNOSUPPORT).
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

  struct Link {
    int index = 0;
    QString name;
    bool up = false;  // administratively (IFF_UP), whether or not it has a carrier
    friend bool operator==(const Link&, const Link&) = default;
  };
  // Every interface (dump).
  QList<Link> links();

  struct LinkStatistics {
    quint64 rxBytes = 0;
    quint64 txBytes = 0;
    quint64 rxPackets = 0;
    quint64 txPackets = 0;
  };
  // The interface's counters (IFLA_STATS64); ENODEV when there is none.
  LinkStatistics linkStatistics(int index);

  // An address of either family with its prefix length (IFA_LOCAL/IFA_ADDRESS). An IPv6 address
  // skips duplicate address detection (IFA_F_NODAD), so it is usable at once. Adding an address
  // that is there already is no error.
  void addAddress(int index, const IpPrefix& address);
  // Deletes the address of exactly that prefix length; false when the interface has none.
  bool deleteAddress(int index, const IpPrefix& address);

  struct Address {
    int interfaceIndex = 0;
    IpPrefix prefix;  // the interface's own address (host bits kept) and the prefix length
    friend bool operator==(const Address&, const Address&) = default;
  };
  // Every address of the family on any interface (dump), IPv6 link-local ones included.
  QList<Address> addresses(int family);

  struct Route {
    enum class Type {
      unicast,      // a way out: a gateway, an interface or both
      unreachable,  // fails at once with "network unreachable"
      blackhole,    // drops silently
      throwRoute,   // ends this table's lookup, so the next rule's table is asked
    };
    IpPrefix destination;    // its family is the route's; 0.0.0.0/0 or ::/0 for a default route
    IpAddress gateway;       // null: none (a route straight onto the interface)
    int interfaceIndex = 0;  // 0: none
    unsigned char protocol = kEngineRouteProtocol;
    quint32 table = RT_TABLE_MAIN;
    // IPv6 routes given 0 get the kernel's default, 1024, and are reported so.
    quint32 metric = 0;
    Type type = Type::unicast;
    friend bool operator==(const Route&, const Route&) = default;
  };
  // Adds a route (NLM_F_CREATE | NLM_F_EXCL: EEXIST when the same route exists). An IPv4 unicast
  // route without a gateway gets link scope, every other route universe scope. Routes of the types
  // that only refuse take neither gateway nor interface (EINVAL), nor does one of their deletes.
  void addRoute(const Route& route);
  // Deletes the route matching destination, table, type, protocol (0: any), and when set gateway,
  // interface and metric; false when there was none (ESRCH). (For IPv6 the kernel does not compare
  // the type.)
  bool deleteRoute(const Route& route);
  // The table's unicast, unreachable, blackhole and throw routes of the family (dump), whatever
  // their protocol: no local, broadcast, multicast or cached ones. Routes that only refuse are
  // reported without an interface (the kernel puts IPv6 ones on lo).
  QList<Route> routes(int family, quint32 table = RT_TABLE_MAIN);
  // The main table's unicast default routes of the family, the lowest metric first.
  QList<Route> defaultRoutes(int family = AF_INET);
  // The one of them with the lowest metric, or none.
  std::optional<Route> defaultRoute(int family = AF_INET);

  // A policy rule that looks a table up (FR_ACT_TO_TBL), as `ip rule` makes them.
  struct Rule {
    int family = AF_INET;
    // 0 when adding: the kernel picks one just ahead of the first rule after priority 0 (as
    // `ip rule add` without a priority does).
    quint32 priority = 0;
    quint32 table = 0;    // 0 only in reports of rules that do something else than a lookup
    quint32 fwmark = 0;   // matched under fwmask; both 0: any packet
    quint32 fwmask = 0;   // 0 with a mark: every bit (the kernel's default, reported so)
    bool invert = false;  // "not": the rule applies to packets its selectors do not match
    // Routes of the table with a prefix this long or shorter are ignored (-1: none), so that
    // "lookup main suppress_prefixlength 0" takes everything but the default route.
    int suppressPrefixLength = -1;
    std::optional<IpPrefix> destination;  // of the rule's family; a /0 counts as none
    unsigned char protocol = kEngineRouteProtocol;
    friend bool operator==(const Rule&, const Rule&) = default;
  };
  // Adds a rule (NLM_F_CREATE | NLM_F_EXCL: EEXIST when the same rule has that priority, a rule
  // that differs only in "not" counting as the same). Without a priority nothing is the same: the
  // kernel gives a second equal rule a priority of its own.
  void addRule(const Rule& rule);
  // Deletes the first rule equal in every field, a priority of 0 matching any; false when there
  // is none.
  bool deleteRule(const Rule& rule);
  // Every rule of the family (dump), the kernel's own and other programs' included, in the
  // kernel's order.
  QList<Rule> rules(int family);

 private:
  struct Socket;
  Socket* _socket;
};
