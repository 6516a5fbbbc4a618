#include "engine/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <QtGlobal>
#include <algorithm>
#include <array>
#include <cerrno>

#include "engine/linux/netlink_channel.h"

using namespace netlink_channel;

NetlinkError::NetlinkError(int error, const QString& what)
    : std::runtime_error((what + QStringLiteral(": ") + qt_error_string(error)).toStdString()),
      _error(error) {}

namespace {

int familyOf(const IpAddress& address) {
  if (address.isV4()) return AF_INET;
  if (address.isV6()) return AF_INET6;
  return AF_UNSPEC;
}

// The family's address in an attribute; null when the attribute is too short for it.
IpAddress attributeAddress(const nlattr* attribute, int family) {
  const size_t length = mnl_attr_get_payload_len(attribute);
  if (family == AF_INET && length >= sizeof(quint32)) {
    quint32 address = 0;
    memcpy(&address, mnl_attr_get_payload(attribute), sizeof(address));
    return IpAddress::v4(ntohl(address));
  }
  std::array<quint8, 16> bytes{};
  if (family == AF_INET6 && length >= bytes.size()) {
    memcpy(bytes.data(), mnl_attr_get_payload(attribute), bytes.size());
    return IpAddress::v6(bytes);
  }
  return IpAddress();
}

// The address's bytes, in network order as IpAddress keeps them.
void putAddress(nlmsghdr* header, uint16_t type, const IpAddress& address) {
  mnl_attr_put(header, type, address.isV4() ? 4 : 16, address.bytes().data());
}

// The family's "everything" block (0.0.0.0/0 or ::/0), whose address a dump leaves out.
IpPrefix anyOf(int family) {
  return IpPrefix{family == AF_INET ? IpAddress::v4(0) : IpAddress::v6({}), 0};
}

bool validPrefix(const IpPrefix& prefix) {
  return !prefix.address.isNull() && prefix.length >= 0 && prefix.length <= prefix.address.bits();
}

void requireFamily(int family, const QString& what) {
  if (family != AF_INET && family != AF_INET6) throw NetlinkError(EAFNOSUPPORT, what);
}

QString familyText(int family) {
  return family == AF_INET6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
}

// The fixed header of a reply of that type; null for another type or a message too short for it.
template <typename Header>
const Header* headerOf(const nlmsghdr* message, uint16_t type) {
  if (message->nlmsg_type != type || mnl_nlmsg_get_payload_len(message) < sizeof(Header))
    return nullptr;
  return static_cast<const Header*>(mnl_nlmsg_get_payload(message));
}

// The ifinfomsg of a request about one interface.
ifinfomsg* putLinkHeader(Request& request, int index) {
  auto* info = request.putExtra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  return info;
}

}  // namespace

struct RtNetlink::Socket {
  Channel channel{NETLINK_ROUTE, QStringLiteral("Opening an rtnetlink socket")};

  // A request of the given type and flags, its sequence number set.
  void start(Request& request, uint16_t type, uint16_t flags) {
    nlmsghdr* header = request.header();
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    header->nlmsg_seq = channel.nextSequence();
  }

  // Runs a request whose one expected failure, the kernel's errno for "there is none", is no
  // error but false.
  bool runUnlessAbsent(Request& request, int absent, const QString& what) {
    try {
      channel.run(request.header(), nullptr, what);
    } catch (const NetlinkError& error) {
      if (error.error() == absent) return false;
      throw;
    }
    return true;
  }
};

RtNetlink::RtNetlink() : _socket(new Socket) {}

RtNetlink::~RtNetlink() {
  delete _socket;
}

int RtNetlink::linkIndex(const QString& name) {
  const QByteArray bytes = interfaceNameBytes(name);
  if (!validInterfaceName(bytes)) return 0;
  Request request;
  _socket->start(request, RTM_GETLINK, 0);
  auto* info = request.putExtra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(request.header(), IFLA_IFNAME, bytes.constData());
  // A lookup by name returns only the basic attributes, no statistics.
  mnl_attr_put_u32(request.header(), IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  int index = 0;
  try {
    _socket->channel.run(
        request.header(),
        [&](const nlmsghdr* message) {
          if (const auto* info = headerOf<ifinfomsg>(message, RTM_NEWLINK)) index = info->ifi_index;
        },
        QStringLiteral("Looking up interface %1").arg(name));
  } catch (const NetlinkError& error) {
    if (error.error() == ENODEV) return 0;
    throw;
  }
  return index;
}

void RtNetlink::createLink(const QString& name, const QString& kind) {
  const QString what = QStringLiteral("Creating %1 interface %2").arg(kind, name);
  const QByteArray bytes = interfaceNameBytes(name);
  const QByteArray kindBytes = kind.toUtf8();
  // Kinds are short module names; the bound also keeps the request within its buffer.
  if (!validInterfaceName(bytes) || kindBytes.isEmpty() || kindBytes.size() > 64)
    throw NetlinkError(EINVAL, what);
  Request request;
  _socket->start(request, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  request.putExtra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(request.header(), IFLA_IFNAME, bytes.constData());
  nlattr* linkInfo = mnl_attr_nest_start(request.header(), IFLA_LINKINFO);
  mnl_attr_put_str(request.header(), IFLA_INFO_KIND, kindBytes.constData());
  mnl_attr_nest_end(request.header(), linkInfo);
  _socket->channel.run(request.header(), nullptr, what);
}

bool RtNetlink::deleteLink(const QString& name) {
  const QByteArray bytes = interfaceNameBytes(name);
  if (!validInterfaceName(bytes)) return false;
  Request request;
  _socket->start(request, RTM_DELLINK, 0);
  request.putExtra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(request.header(), IFLA_IFNAME, bytes.constData());
  return _socket->runUnlessAbsent(request, ENODEV,
                                  QStringLiteral("Deleting interface %1").arg(name));
}

void RtNetlink::setLinkUp(int index, bool up) {
  Request request;
  _socket->start(request, RTM_NEWLINK, 0);
  auto* info = putLinkHeader(request, index);
  info->ifi_flags = up ? IFF_UP : 0;
  info->ifi_change = IFF_UP;
  _socket->channel.run(request.header(), nullptr,
                       QStringLiteral("Setting interface %1 %2")
                           .arg(index)
                           .arg(up ? QLatin1String("up") : QLatin1String("down")));
}

void RtNetlink::setMtu(int index, int mtu) {
  const QString what = QStringLiteral("Setting the MTU of interface %1 to %2").arg(index).arg(mtu);
  if (mtu <= 0) throw NetlinkError(EINVAL, what);
  Request request;
  _socket->start(request, RTM_NEWLINK, 0);
  putLinkHeader(request, index);
  mnl_attr_put_u32(request.header(), IFLA_MTU, static_cast<uint32_t>(mtu));
  _socket->channel.run(request.header(), nullptr, what);
}

int RtNetlink::mtu(int index) {
  Request request;
  _socket->start(request, RTM_GETLINK, 0);
  putLinkHeader(request, index);
  mnl_attr_put_u32(request.header(), IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  const QString what = QStringLiteral("Reading the MTU of interface %1").arg(index);
  int mtu = -1;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK) return;
        forEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
          if (mnl_attr_get_type(attribute) == IFLA_MTU &&
              mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
            mtu = static_cast<int>(mnl_attr_get_u32(attribute));
        });
      },
      what);
  if (mtu < 0) throw NetlinkError(EBADMSG, what);
  return mtu;
}

QList<RtNetlink::Link> RtNetlink::links() {
  Request request;
  _socket->start(request, RTM_GETLINK, NLM_F_DUMP);
  request.putExtra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  mnl_attr_put_u32(request.header(), IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  QList<Link> found;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        const auto* info = headerOf<ifinfomsg>(message, RTM_NEWLINK);
        if (!info) return;
        Link link;
        link.index = info->ifi_index;
        link.up = (info->ifi_flags & IFF_UP) != 0;
        forEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
          if (mnl_attr_get_type(attribute) == IFLA_IFNAME &&
              mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) == 0)
            link.name = QString::fromUtf8(mnl_attr_get_str(attribute));
        });
        found.append(link);
      },
      QStringLiteral("Listing the interfaces"));
  return found;
}

RtNetlink::LinkStatistics RtNetlink::linkStatistics(int index) {
  const QString what = QStringLiteral("Reading the counters of interface %1").arg(index);
  Request request;
  _socket->start(request, RTM_GETLINK, 0);
  putLinkHeader(request, index);
  std::optional<LinkStatistics> statistics;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK) return;
        forEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
          if (mnl_attr_get_type(attribute) != IFLA_STATS64) return;
          // Older kernels send a shorter structure; the first counters are always there.
          rtnl_link_stats64 counters{};
          const size_t length = mnl_attr_get_payload_len(attribute);
          if (length < 4 * sizeof(__u64)) return;
          memcpy(&counters, mnl_attr_get_payload(attribute), std::min(length, sizeof(counters)));
          statistics = LinkStatistics{counters.rx_bytes, counters.tx_bytes, counters.rx_packets,
                                      counters.tx_packets};
        });
      },
      what);
  if (!statistics) throw NetlinkError(EBADMSG, what);
  return *statistics;
}

namespace {

// The ifaddrmsg and attributes of an address request.
void putAddressRequest(Request& request, int index, const IpPrefix& address) {
  auto* info = request.putExtra<ifaddrmsg>();
  info->ifa_family = static_cast<unsigned char>(familyOf(address.address));
  info->ifa_prefixlen = static_cast<unsigned char>(address.length);
  info->ifa_scope = RT_SCOPE_UNIVERSE;
  info->ifa_index = static_cast<unsigned>(index);
  putAddress(request.header(), IFA_LOCAL, address.address);
  putAddress(request.header(), IFA_ADDRESS, address.address);
}

}  // namespace

void RtNetlink::addAddress(int index, const IpPrefix& address) {
  const QString what =
      QStringLiteral("Adding address %1 to interface %2").arg(address.toString()).arg(index);
  if (!validPrefix(address)) throw NetlinkError(EINVAL, what);
  Request request;
  // Replace rather than fail when the address is already there: the outcome is the same.
  _socket->start(request, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  putAddressRequest(request, index, address);
  if (address.isV6()) {
    // A tunnel's address is ours alone; waiting for duplicate detection would only delay it.
    static_cast<ifaddrmsg*>(mnl_nlmsg_get_payload(request.header()))->ifa_flags = IFA_F_NODAD;
    mnl_attr_put_u32(request.header(), IFA_FLAGS, IFA_F_NODAD);
  }
  _socket->channel.run(request.header(), nullptr, what);
}

bool RtNetlink::deleteAddress(int index, const IpPrefix& address) {
  const QString what =
      QStringLiteral("Deleting address %1 from interface %2").arg(address.toString()).arg(index);
  if (!validPrefix(address)) throw NetlinkError(EINVAL, what);
  Request request;
  _socket->start(request, RTM_DELADDR, 0);
  putAddressRequest(request, index, address);
  return _socket->runUnlessAbsent(request, EADDRNOTAVAIL, what);
}

QList<RtNetlink::Address> RtNetlink::addresses(int family) {
  const QString what = QStringLiteral("Listing the %1 addresses").arg(familyText(family));
  requireFamily(family, what);
  Request request;
  _socket->start(request, RTM_GETADDR, NLM_F_DUMP);
  request.putExtra<ifaddrmsg>()->ifa_family = static_cast<unsigned char>(family);
  QList<Address> found;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        const auto* info = headerOf<ifaddrmsg>(message, RTM_NEWADDR);
        if (!info) return;
        if (info->ifa_family != family) return;
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a point-to-point
        // link, and IPv6 sends it alone when there is no peer.
        IpAddress local;
        IpAddress address;
        forEachAttribute(message, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
          if (mnl_attr_get_type(attribute) == IFA_LOCAL)
            local = attributeAddress(attribute, family);
          if (mnl_attr_get_type(attribute) == IFA_ADDRESS)
            address = attributeAddress(attribute, family);
        });
        const IpAddress own = local.isNull() ? address : local;
        if (own.isNull()) return;
        found.append(
            Address{static_cast<int>(info->ifa_index), IpPrefix{own, info->ifa_prefixlen}});
      },
      what);
  return found;
}

namespace {

unsigned char rtmType(RtNetlink::Route::Type type) {
  switch (type) {
    case RtNetlink::Route::Type::unicast:
      break;
    case RtNetlink::Route::Type::unreachable:
      return RTN_UNREACHABLE;
    case RtNetlink::Route::Type::blackhole:
      return RTN_BLACKHOLE;
    case RtNetlink::Route::Type::throwRoute:
      return RTN_THROW;
  }
  return RTN_UNICAST;
}

std::optional<RtNetlink::Route::Type> routeType(unsigned char type) {
  switch (type) {
    case RTN_UNICAST:
      return RtNetlink::Route::Type::unicast;
    case RTN_UNREACHABLE:
      return RtNetlink::Route::Type::unreachable;
    case RTN_BLACKHOLE:
      return RtNetlink::Route::Type::blackhole;
    case RTN_THROW:
      return RtNetlink::Route::Type::throwRoute;
    default:
      return std::nullopt;
  }
}

QString routeText(const RtNetlink::Route& route) {
  QString text;
  switch (route.type) {
    case RtNetlink::Route::Type::unicast:
      break;
    case RtNetlink::Route::Type::unreachable:
      text = QStringLiteral("unreachable ");
      break;
    case RtNetlink::Route::Type::blackhole:
      text = QStringLiteral("blackhole ");
      break;
    case RtNetlink::Route::Type::throwRoute:
      text = QStringLiteral("throw ");
      break;
  }
  text += route.destination.toString();
  if (!route.gateway.isNull()) text += QStringLiteral(" via ") + route.gateway.toString();
  if (route.interfaceIndex) text += QStringLiteral(" dev #%1").arg(route.interfaceIndex);
  return text + QStringLiteral(" table %1 metric %2").arg(route.table).arg(route.metric);
}

bool validRoute(const RtNetlink::Route& route) {
  // IPv4 refuses a path for a route that only refuses packets, IPv6 ignores it: refused for both.
  const bool refusing = route.type != RtNetlink::Route::Type::unicast;
  return validPrefix(route.destination) &&
         (route.gateway.isNull() ||
          (!refusing && route.gateway.family() == route.destination.address.family())) &&
         !(refusing && route.interfaceIndex);
}

// Fills an rtmsg and the route's attributes; metric and protocol 0 mean "any" when deleting.
void putRoute(Request& request, const RtNetlink::Route& route, bool adding) {
  const IpPrefix destination = route.destination.network();
  const int family = familyOf(destination.address);
  auto* message = request.putExtra<rtmsg>();
  message->rtm_family = static_cast<unsigned char>(family);
  message->rtm_dst_len = static_cast<unsigned char>(destination.length);
  // Tables above 255 exist only in RTA_TABLE.
  message->rtm_table =
      static_cast<unsigned char>(route.table < 256 ? route.table : RT_TABLE_UNSPEC);
  message->rtm_protocol = route.protocol;
  message->rtm_type = rtmType(route.type);
  if (adding) {
    // As ip route does: only an IPv4 route onto an interface is confined to its link.
    const bool onLink = family == AF_INET && route.type == RtNetlink::Route::Type::unicast &&
                        route.gateway.isNull();
    message->rtm_scope = onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  } else {
    message->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  nlmsghdr* header = request.header();
  mnl_attr_put_u32(header, RTA_TABLE, route.table);
  if (destination.length > 0) putAddress(header, RTA_DST, destination.address);
  if (!route.gateway.isNull()) putAddress(header, RTA_GATEWAY, route.gateway);
  if (route.interfaceIndex) mnl_attr_put_u32(header, RTA_OIF, route.interfaceIndex);
  if (adding || route.metric) mnl_attr_put_u32(header, RTA_PRIORITY, route.metric);
}

}  // namespace

void RtNetlink::addRoute(const Route& route) {
  const QString what = QStringLiteral("Adding route %1").arg(routeText(route));
  if (!validRoute(route)) throw NetlinkError(EINVAL, what);
  Request request;
  _socket->start(request, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  putRoute(request, route, true);
  _socket->channel.run(request.header(), nullptr, what);
}

bool RtNetlink::deleteRoute(const Route& route) {
  const QString what = QStringLiteral("Deleting route %1").arg(routeText(route));
  if (!validRoute(route)) throw NetlinkError(EINVAL, what);
  Request request;
  _socket->start(request, RTM_DELROUTE, 0);
  putRoute(request, route, false);
  return _socket->runUnlessAbsent(request, ESRCH, what);
}

QList<RtNetlink::Route> RtNetlink::routes(int family, quint32 table) {
  const QString what =
      QStringLiteral("Reading the %1 routes of table %2").arg(familyText(family)).arg(table);
  requireFamily(family, what);
  Request request;
  _socket->start(request, RTM_GETROUTE, NLM_F_DUMP);
  request.putExtra<rtmsg>()->rtm_family = static_cast<unsigned char>(family);
  QList<Route> found;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        const auto* header = headerOf<rtmsg>(message, RTM_NEWROUTE);
        if (!header) return;
        if (header->rtm_family != family || (header->rtm_flags & RTM_F_CLONED)) return;
        const std::optional<Route::Type> type = routeType(header->rtm_type);
        if (!type) return;
        Route route;
        route.type = *type;
        route.destination = anyOf(family);
        route.destination.length = header->rtm_dst_len;
        route.protocol = header->rtm_protocol;
        route.table = header->rtm_table;
        forEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
          switch (mnl_attr_get_type(attribute)) {
            case RTA_DST:
              if (const IpAddress address = attributeAddress(attribute, family); !address.isNull())
                route.destination.address = address;
              break;
            case RTA_GATEWAY:
              route.gateway = attributeAddress(attribute, family);
              break;
            case RTA_OIF:
              if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
                route.interfaceIndex = static_cast<int>(mnl_attr_get_u32(attribute));
              break;
            case RTA_PRIORITY:
              if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
                route.metric = mnl_attr_get_u32(attribute);
              break;
            case RTA_TABLE:
              if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
                route.table = mnl_attr_get_u32(attribute);
              break;
            case RTA_MULTIPATH: {
              // A multipath route is reported by its first next hop.
              const size_t length = mnl_attr_get_payload_len(attribute);
              const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(attribute));
              if (length < sizeof(rtnexthop) || hop->rtnh_len < sizeof(rtnexthop) ||
                  hop->rtnh_len > length)
                break;
              if (!route.interfaceIndex) route.interfaceIndex = hop->rtnh_ifindex;
              const char* start = reinterpret_cast<const char*>(hop);
              forEachAttribute(
                  start + RTNH_LENGTH(0), start + hop->rtnh_len, [&](const nlattr* inner) {
                    if (mnl_attr_get_type(inner) == RTA_GATEWAY && route.gateway.isNull())
                      route.gateway = attributeAddress(inner, family);
                  });
              break;
            }
            default:
              break;
          }
        });
        if (route.type != Route::Type::unicast) route.interfaceIndex = 0;
        // Without strict checking the kernel dumps every table; keep the one asked for.
        if (route.table == table) found.append(route);
      },
      what);
  return found;
}

QList<RtNetlink::Route> RtNetlink::defaultRoutes(int family) {
  QList<Route> found;
  for (const Route& route : routes(family, RT_TABLE_MAIN)) {
    if (route.destination.length == 0 && route.type == Route::Type::unicast) found.append(route);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Route& a, const Route& b) { return a.metric < b.metric; });
  return found;
}

std::optional<RtNetlink::Route> RtNetlink::defaultRoute(int family) {
  const QList<Route> found = defaultRoutes(family);
  if (found.isEmpty()) return std::nullopt;
  return found.first();
}

namespace {

// The form in which the kernel reports a rule back.
RtNetlink::Rule normalized(RtNetlink::Rule rule) {
  if (rule.destination) {
    if (rule.destination->length == 0) {
      rule.destination.reset();
    } else {
      rule.destination = rule.destination->network();
    }
  }
  if (rule.fwmark != 0 && rule.fwmask == 0xffffffffu) rule.fwmask = 0;
  return rule;
}

QString ruleText(const RtNetlink::Rule& rule) {
  QString text = rule.invert ? QStringLiteral("not ") : QString();
  if (rule.destination) text += QStringLiteral("to %1 ").arg(rule.destination->toString());
  if (rule.fwmark || rule.fwmask) {
    text += QStringLiteral("fwmark 0x%1").arg(rule.fwmark, 0, 16);
    if (rule.fwmask) text += QStringLiteral("/0x%1").arg(rule.fwmask, 0, 16);
    text += QLatin1Char(' ');
  }
  text += QStringLiteral("lookup %1").arg(rule.table);
  if (rule.suppressPrefixLength >= 0)
    text += QStringLiteral(" suppress_prefixlength %1").arg(rule.suppressPrefixLength);
  if (rule.priority) text += QStringLiteral(" priority %1").arg(rule.priority);
  return text + QStringLiteral(" (%1)").arg(familyText(rule.family));
}

void checkRule(const RtNetlink::Rule& rule, const QString& what) {
  requireFamily(rule.family, what);
  const int bits = rule.family == AF_INET ? 32 : 128;
  const bool destinationFits =
      !rule.destination ||
      (validPrefix(*rule.destination) && familyOf(rule.destination->address) == rule.family);
  if (!destinationFits || rule.table == 0 || rule.suppressPrefixLength < -1 ||
      rule.suppressPrefixLength > bits)
    throw NetlinkError(EINVAL, what);
}

// Fills a fib_rule_hdr and the rule's attributes (of a normalized rule).
void putRule(Request& request, const RtNetlink::Rule& rule, bool withPriority) {
  auto* header = request.putExtra<fib_rule_hdr>();
  header->family = static_cast<unsigned char>(rule.family);
  header->dst_len = static_cast<unsigned char>(rule.destination ? rule.destination->length : 0);
  header->table = static_cast<unsigned char>(rule.table < 256 ? rule.table : RT_TABLE_UNSPEC);
  header->action = FR_ACT_TO_TBL;
  header->flags = rule.invert ? FIB_RULE_INVERT : 0;
  nlmsghdr* message = request.header();
  if (withPriority) mnl_attr_put_u32(message, FRA_PRIORITY, rule.priority);
  mnl_attr_put_u32(message, FRA_TABLE, rule.table);
  if (rule.fwmark || rule.fwmask) mnl_attr_put_u32(message, FRA_FWMARK, rule.fwmark);
  if (rule.fwmask) mnl_attr_put_u32(message, FRA_FWMASK, rule.fwmask);
  if (rule.suppressPrefixLength >= 0)
    mnl_attr_put_u32(message, FRA_SUPPRESS_PREFIXLEN,
                     static_cast<uint32_t>(rule.suppressPrefixLength));
  if (rule.destination) putAddress(message, FRA_DST, rule.destination->address);
  mnl_attr_put_u8(message, FRA_PROTOCOL, rule.protocol);
}

}  // namespace

void RtNetlink::addRule(const Rule& rule) {
  const QString what = QStringLiteral("Adding rule %1").arg(ruleText(rule));
  checkRule(rule, what);
  Request request;
  _socket->start(request, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  putRule(request, normalized(rule), rule.priority != 0);
  _socket->channel.run(request.header(), nullptr, what);
}

bool RtNetlink::deleteRule(const Rule& rule) {
  const QString what = QStringLiteral("Deleting rule %1").arg(ruleText(rule));
  checkRule(rule, what);
  // The kernel picks the rule to delete by the selectors it is given, ignoring others (such as
  // "not"): the exact rule is found first, and named by its priority too.
  const Rule wanted = normalized(rule);
  std::optional<Rule> match;
  for (const Rule& candidate : rules(rule.family)) {
    Rule compared = candidate;
    if (wanted.priority == 0) compared.priority = 0;
    if (compared == wanted) {
      match = candidate;
      break;
    }
  }
  if (!match) return false;
  Request request;
  _socket->start(request, RTM_DELRULE, 0);
  putRule(request, *match, true);
  // ENOENT: gone since the dump.
  return _socket->runUnlessAbsent(request, ENOENT, what);
}

QList<RtNetlink::Rule> RtNetlink::rules(int family) {
  const QString what = QStringLiteral("Listing the %1 rules").arg(familyText(family));
  requireFamily(family, what);
  Request request;
  _socket->start(request, RTM_GETRULE, NLM_F_DUMP);
  request.putExtra<fib_rule_hdr>()->family = static_cast<unsigned char>(family);
  QList<Rule> found;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        const auto* header = headerOf<fib_rule_hdr>(message, RTM_NEWRULE);
        if (!header) return;
        if (header->family != family) return;
        Rule rule;
        rule.family = family;
        rule.table = header->table;
        rule.invert = (header->flags & FIB_RULE_INVERT) != 0;
        rule.protocol = RTPROT_UNSPEC;  // what the kernel gives a rule added without one
        if (header->dst_len > 0) {
          rule.destination = anyOf(family);
          rule.destination->length = header->dst_len;
        }
        forEachAttribute(message, sizeof(fib_rule_hdr), [&](const nlattr* attribute) {
          const uint16_t type = mnl_attr_get_type(attribute);
          if (type == FRA_PROTOCOL) {
            if (mnl_attr_validate(attribute, MNL_TYPE_U8) == 0)
              rule.protocol = mnl_attr_get_u8(attribute);
            return;
          }
          if (type == FRA_DST) {
            const IpAddress address = attributeAddress(attribute, family);
            if (rule.destination && !address.isNull()) rule.destination->address = address;
            return;
          }
          if (mnl_attr_validate(attribute, MNL_TYPE_U32) != 0) return;
          const quint32 value = mnl_attr_get_u32(attribute);
          switch (type) {
            case FRA_PRIORITY:
              rule.priority = value;
              break;
            case FRA_TABLE:
              rule.table = value;
              break;
            case FRA_FWMARK:
              rule.fwmark = value;
              break;
            case FRA_FWMASK:
              rule.fwmask = value;
              break;
            case FRA_SUPPRESS_PREFIXLEN:
              rule.suppressPrefixLength = static_cast<int>(value);
              break;
            default:
              break;
          }
        });
        if (header->action != FR_ACT_TO_TBL) rule.table = 0;
        found.append(normalized(rule));
      },
      what);
  return found;
}
