#include "engine/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <QtGlobal>
#include <cerrno>

#include "engine/linux/netlink_channel.h"

using namespace netlink_channel;

NetlinkError::NetlinkError(int error, const QString& what)
    : std::runtime_error((what + QStringLiteral(": ") + qt_error_string(error)).toStdString()),
      _error(error) {}

namespace {

quint32 attributeAddress(const nlattr* attribute) {
  if (mnl_attr_get_payload_len(attribute) < sizeof(quint32)) return 0;
  quint32 address = 0;
  memcpy(&address, mnl_attr_get_payload(attribute), sizeof(address));
  return ntohl(address);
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
          if (message->nlmsg_type != RTM_NEWLINK ||
              mnl_nlmsg_get_payload_len(message) < sizeof(ifinfomsg))
            return;
          index = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message))->ifi_index;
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
  try {
    _socket->channel.run(request.header(), nullptr,
                         QStringLiteral("Deleting interface %1").arg(name));
  } catch (const NetlinkError& error) {
    if (error.error() == ENODEV) return false;
    throw;
  }
  return true;
}

void RtNetlink::setLinkUp(int index, bool up) {
  Request request;
  _socket->start(request, RTM_NEWLINK, 0);
  auto* info = request.putExtra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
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
  auto* info = request.putExtra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  mnl_attr_put_u32(request.header(), IFLA_MTU, static_cast<uint32_t>(mtu));
  _socket->channel.run(request.header(), nullptr, what);
}

int RtNetlink::mtu(int index) {
  Request request;
  _socket->start(request, RTM_GETLINK, 0);
  auto* info = request.putExtra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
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

void RtNetlink::addAddress(int index, const Ipv4Prefix& address) {
  const QString what =
      QStringLiteral("Adding address %1 to interface %2").arg(address.toString()).arg(index);
  if (address.length < 0 || address.length > 32) throw NetlinkError(EINVAL, what);
  Request request;
  // Replace rather than fail when the address is already there: the outcome is the same.
  _socket->start(request, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* info = request.putExtra<ifaddrmsg>();
  info->ifa_family = AF_INET;
  info->ifa_prefixlen = static_cast<unsigned char>(address.length);
  info->ifa_scope = RT_SCOPE_UNIVERSE;
  info->ifa_index = static_cast<unsigned>(index);
  const uint32_t network = htonl(address.address);
  mnl_attr_put(request.header(), IFA_LOCAL, sizeof(network), &network);
  mnl_attr_put(request.header(), IFA_ADDRESS, sizeof(network), &network);
  _socket->channel.run(request.header(), nullptr, what);
}

namespace {

QString routeText(const RtNetlink::Route& route) {
  QString text = route.destination.toString();
  if (route.gateway) text += QStringLiteral(" via ") + ipv4Text(route.gateway);
  if (route.interfaceIndex) text += QStringLiteral(" dev #%1").arg(route.interfaceIndex);
  return text + QStringLiteral(" table %1 metric %2").arg(route.table).arg(route.metric);
}

// Fills an rtmsg and the route's attributes; metric and protocol 0 mean "any" when deleting.
void putRoute(Request& request, const RtNetlink::Route& route, bool adding) {
  const Ipv4Prefix destination = route.destination.network();
  auto* message = request.putExtra<rtmsg>();
  message->rtm_family = AF_INET;
  message->rtm_dst_len = static_cast<unsigned char>(destination.length);
  // Tables above 255 exist only in RTA_TABLE.
  message->rtm_table =
      static_cast<unsigned char>(route.table < 256 ? route.table : RT_TABLE_UNSPEC);
  message->rtm_protocol = route.protocol;
  if (adding) {
    message->rtm_scope = route.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    message->rtm_type = RTN_UNICAST;
  } else {
    message->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  nlmsghdr* header = request.header();
  mnl_attr_put_u32(header, RTA_TABLE, route.table);
  if (destination.length > 0) {
    const uint32_t address = htonl(destination.address);
    mnl_attr_put(header, RTA_DST, sizeof(address), &address);
  }
  if (route.gateway) {
    const uint32_t gateway = htonl(route.gateway);
    mnl_attr_put(header, RTA_GATEWAY, sizeof(gateway), &gateway);
  }
  if (route.interfaceIndex) mnl_attr_put_u32(header, RTA_OIF, route.interfaceIndex);
  if (adding || route.metric) mnl_attr_put_u32(header, RTA_PRIORITY, route.metric);
}

}  // namespace

void RtNetlink::addRoute(const Route& route) {
  const QString what = QStringLiteral("Adding route %1").arg(routeText(route));
  if (route.destination.length < 0 || route.destination.length > 32)
    throw NetlinkError(EINVAL, what);
  Request request;
  _socket->start(request, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  putRoute(request, route, true);
  _socket->channel.run(request.header(), nullptr, what);
}

bool RtNetlink::deleteRoute(const Route& route) {
  const QString what = QStringLiteral("Deleting route %1").arg(routeText(route));
  if (route.destination.length < 0 || route.destination.length > 32)
    throw NetlinkError(EINVAL, what);
  Request request;
  _socket->start(request, RTM_DELROUTE, 0);
  putRoute(request, route, false);
  try {
    _socket->channel.run(request.header(), nullptr, what);
  } catch (const NetlinkError& error) {
    if (error.error() == ESRCH) return false;
    throw;
  }
  return true;
}

QList<RtNetlink::Route> RtNetlink::routes(quint32 table) {
  Request request;
  _socket->start(request, RTM_GETROUTE, NLM_F_DUMP);
  request.putExtra<rtmsg>()->rtm_family = AF_INET;
  QList<Route> found;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE ||
            mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg))
          return;
        const auto* header = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
        // Only forwarding routes: local, broadcast, blackhole and the like carry no path.
        if (header->rtm_family != AF_INET || header->rtm_type != RTN_UNICAST) return;
        if (header->rtm_flags & RTM_F_CLONED) return;
        Route route;
        route.destination = Ipv4Prefix{0, header->rtm_dst_len};
        route.protocol = header->rtm_protocol;
        route.table = header->rtm_table;
        forEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
          switch (mnl_attr_get_type(attribute)) {
            case RTA_DST:
              route.destination.address = attributeAddress(attribute);
              break;
            case RTA_GATEWAY:
              route.gateway = attributeAddress(attribute);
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
              forEachAttribute(start + RTNH_LENGTH(0), start + hop->rtnh_len,
                               [&](const nlattr* inner) {
                                 if (mnl_attr_get_type(inner) == RTA_GATEWAY && !route.gateway)
                                   route.gateway = attributeAddress(inner);
                               });
              break;
            }
            default:
              break;
          }
        });
        // Without strict checking the kernel dumps every table; keep the one asked for.
        if (route.table == table) found.append(route);
      },
      QStringLiteral("Reading the routes of table %1").arg(table));
  return found;
}

std::optional<RtNetlink::Route> RtNetlink::defaultRoute() {
  std::optional<Route> best;
  for (const Route& route : routes(RT_TABLE_MAIN)) {
    if (route.destination.length != 0) continue;
    if (!best || route.metric < best->metric) best = route;
  }
  return best;
}
