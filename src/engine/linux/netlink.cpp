/*
 * Manages links, IPv4 addresses and routes over netlink, and configures and queries WireGuard
 * interfaces. An operation builds its message in a Request: start sets type, flags and a fresh
 * sequence number, the fixed header follows, then the attributes, and Channel::run sends it and
 * blocks until the kernel acknowledges, ends a dump or reports an error. RtNetlink keeps one route
 * socket for its lifetime, while the kernel_wireguard functions open a generic socket per call and
 * resolve the family id first. Failures surface as NetlinkError with an errno, which lookups and
 * deletions turn into a plain result when it means "not there".
 */
#include "engine/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <vector>

// The errno is kept beside the text so that callers can branch on it, as linkIndex does for ENODEV
// and deleteRoute for ESRCH.
NetlinkError::NetlinkError(int error, const QString& what)
    : std::runtime_error((what + QStringLiteral(": ") + qt_error_string(error)).toStdString()),
      _error(error) {}

namespace {

// Large enough for one dump batch: the kernel sizes its dump messages to the reader's buffer.
constexpr size_t kReceiveBufferSize = 32768;

// One netlink socket of a protocol, bound to a kernel-assigned port, used for one request at a
// time.
class Channel {
 public:
  Channel(int protocol, const QString& what) {
    _nl = mnl_socket_open(protocol);
    if (!_nl) throw NetlinkError(errno, what);
    // Error acknowledgements leave out the request: it may be large (allowed IPs) or secret (a
    // private key), and is of no use here.
    int on = 1;
    mnl_socket_setsockopt(_nl, NETLINK_CAP_ACK, &on, sizeof(on));
    if (mnl_socket_bind(_nl, 0, MNL_SOCKET_AUTOPID) < 0) {
      // Saved before the close, which may overwrite errno. The socket is closed by hand because a
      // destructor does not run when its constructor throws.
      const int error = errno;
      mnl_socket_close(_nl);
      throw NetlinkError(error, what);
    }
    // Known only after the bind, since the kernel picks it. run hands it to libmnl, which refuses
    // replies addressed to another port.
    _portId = mnl_socket_get_portid(_nl);
    // The starting value has no meaning of its own; what counts is that a reply repeats the number
    // of its request.
    _sequence = static_cast<unsigned>(time(nullptr));
  }
  ~Channel() { mnl_socket_close(_nl); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Each request takes a new number, so libmnl can tell its replies from those to an earlier
  // request on the same socket.
  unsigned nextSequence() { return ++_sequence; }

  // Sends the request (its sequence number already set) and reads replies until the kernel's
  // acknowledgement or the end of a dump. Every data message goes to onMessage.
  void run(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& onMessage,
           const QString& what) {
    // The length is read here, so every attribute must be in place and every nest closed before
    // run is called.
    if (mnl_socket_sendto(_nl, request, request->nlmsg_len) < 0) throw NetlinkError(errno, what);
    std::vector<char> buffer(kReceiveBufferSize);
    for (;;) {
      // One read may return several messages, and a dump or a reply with its acknowledgement may
      // take several reads, hence the loop.
      const ssize_t received = mnl_socket_recvfrom(_nl, buffer.data(), buffer.size());
      if (received < 0) {
        // A signal interrupted the wait, not the request: sending again would repeat the change,
        // so only the read is retried.
        if (errno == EINTR) continue;
        throw NetlinkError(errno, what);
      }
      // The control callbacks replace libmnl's defaults so that an error at the end of a dump
      // (carried in NLMSG_DONE) is not taken for success.
      mnl_cb_t control[NLMSG_DONE + 1] = {};
      // The array is indexed by message type, so its last slot is NLMSG_DONE; slots left null keep
      // libmnl's default handling.
      control[NLMSG_ERROR] = &Channel::onError;
      control[NLMSG_DONE] = &Channel::onDone;
      const int result =
          mnl_cb_run2(buffer.data(), static_cast<size_t>(received), request->nlmsg_seq, _portId,
                      onMessage ? &Channel::onData : nullptr,
                      const_cast<std::function<void(const nlmsghdr*)>*>(&onMessage), control,
                      MNL_ARRAY_SIZE(control));
      if (result < 0) throw NetlinkError(errno, what);
      // Any other non-negative result means the batch held data but no end marker yet, so the loop
      // reads on.
      if (result == MNL_CB_STOP) return;
    }
  }

 private:
  // Unpacks the std::function that run passed through libmnl's untyped pointer. It never stops the
  // loop itself: only the control callbacks decide when a reply is complete.
  static int onData(const nlmsghdr* message, void* data) {
    (*static_cast<std::function<void(const nlmsghdr*)>*>(data))(message);
    return MNL_CB_OK;
  }
  // Handles both outcomes the kernel reports as NLMSG_ERROR. A missing device arrives as -ENODEV,
  // is stored in errno as ENODEV, and run throws it as a NetlinkError.
  static int onError(const nlmsghdr* message, void*) {
    if (message->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
      errno = EBADMSG;
      return MNL_CB_ERROR;
    }
    const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
    if (error->error == 0) return MNL_CB_STOP;  // the acknowledgement
    errno = error->error < 0 ? -error->error : error->error;
    return MNL_CB_ERROR;
  }
  static int onDone(const nlmsghdr* message, void*) {
    // A dump end without a status payload counts as a normal end.
    if (mnl_nlmsg_get_payload_len(message) >= sizeof(int)) {
      int status = 0;
      memcpy(&status, mnl_nlmsg_get_payload(message), sizeof(status));
      if (status < 0) {
        errno = -status;
        return MNL_CB_ERROR;
      }
    }
    return MNL_CB_STOP;
  }

  mnl_socket* _nl = nullptr;
  unsigned _portId = 0;
  unsigned _sequence = 0;
};

// A request message in a buffer of its own.
class Request {
 public:
  // The buffer is zeroed and never resized: _header and the pointers putExtra returns point into
  // it. The attribute calls used in this code do not check for space, so size must cover
  // everything the caller will add.
  explicit Request(size_t size = MNL_SOCKET_BUFFER_SIZE) : _buffer(size, 0) {
    _header = mnl_nlmsg_put_header(_buffer.data());
  }
  // Request buffers may hold a private key.
  ~Request() { explicit_bzero(_buffer.data(), _buffer.size()); }
  // A copied _header would still point into the other object's buffer.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  nlmsghdr* header() { return _header; }

  // Appends at the message's current end, so it must come before the first attribute; the kernel
  // expects the fixed header directly after the netlink header.
  template <typename T>
  T* putExtra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(_header, sizeof(T)));
  }

 private:
  std::vector<char> _buffer;
  nlmsghdr* _header;
};

QByteArray interfaceNameBytes(const QString& name) {
  return name.toUtf8();
}

// IFNAMSIZ counts the terminating zero, so a name has at most IFNAMSIZ - 1 bytes of UTF-8, not
// characters. An embedded zero would cut the name short once it is passed on as a C string.
bool validInterfaceName(const QByteArray& name) {
  return !name.isEmpty() && name.size() < IFNAMSIZ && !name.contains('/') && !name.contains('\0');
}

// Calls visit for each attribute in [start, end). (libmnl's iteration macros are C only.)
template <typename Visit>
void forEachAttribute(const void* start, const void* end, Visit&& visit) {
  const auto* attribute = static_cast<const nlattr*>(start);
  int remaining = static_cast<int>(static_cast<const char*>(end) - static_cast<const char*>(start));
  // Stops at the end and also at an attribute whose stated length is too small or exceeds what is
  // left, so visit gets only attributes that lie within the range.
  while (mnl_attr_ok(attribute, remaining)) {
    visit(attribute);
    // Signed on purpose of the arithmetic: the last attribute may come without its padding. With 6
    // bytes left and a length of 6, the aligned step is 8 and remaining becomes -2, which ends the
    // loop.
    remaining -= MNL_ALIGN(attribute->nla_len);
    attribute = mnl_attr_next(attribute);
  }
}

// The attributes after a message's fixed header of headerSize bytes; none when it is too short.
template <typename Visit>
void forEachAttribute(const nlmsghdr* message, size_t headerSize, Visit&& visit) {
  if (mnl_nlmsg_get_payload_len(message) < headerSize) return;
  forEachAttribute(mnl_nlmsg_get_payload_offset(message, headerSize),
                   mnl_nlmsg_get_payload_tail(message), visit);
}

// Walks the payload of one attribute. In a netlink list the visited elements are nests themselves,
// so lastHandshake calls this once for the peers and again for each peer's fields.
template <typename Visit>
void forEachNested(const nlattr* nest, Visit&& visit) {
  const auto* start = static_cast<const char*>(mnl_attr_get_payload(nest));
  forEachAttribute(start, start + mnl_attr_get_payload_len(nest), visit);
}

// Converts to host byte order, the form Route uses. A payload that is too short gives 0, which for
// a gateway reads as "none".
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
    // The acknowledgement is requested every time because run waits for it; a successful change
    // would otherwise bring no reply and run would block.
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    header->nlmsg_seq = channel.nextSequence();
  }
};

// Throws NetlinkError when the socket cannot be opened, since the channel is opened while Socket
// is constructed.
RtNetlink::RtNetlink() : _socket(new Socket) {}

RtNetlink::~RtNetlink() {
  delete _socket;
}

// Returns 0 for an interface that does not exist, a value the kernel never gives to a real one. A
// name the kernel could not hold gives 0 without a request; errors other than ENODEV are thrown.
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
  // Filled in by the callback while run is still reading; run returns only after the
  // acknowledgement that follows.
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
  // With NLM_F_EXCL an existing interface of that name makes the call fail with EEXIST instead of
  // being changed. The new link starts down; setLinkUp brings it up.
  _socket->start(request, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  request.putExtra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(request.header(), IFLA_IFNAME, bytes.constData());
  nlattr* linkInfo = mnl_attr_nest_start(request.header(), IFLA_LINKINFO);
  mnl_attr_put_str(request.header(), IFLA_INFO_KIND, kindBytes.constData());
  // Closing the nest writes its final length, so it has to follow the last inner attribute.
  mnl_attr_nest_end(request.header(), linkInfo);
  _socket->channel.run(request.header(), nullptr, what);
}

// Returns false when there was nothing to delete, including for an invalid name, so a cleanup can
// be repeated without special handling.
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
  // Without NLM_F_CREATE this message type changes an existing link and never makes one.
  _socket->start(request, RTM_NEWLINK, 0);
  auto* info = request.putExtra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  info->ifi_flags = up ? IFF_UP : 0;
  // The mask of flags to change: the interface's other flags keep their values although ifi_flags
  // carries zeros for them.
  info->ifi_change = IFF_UP;
  _socket->channel.run(request.header(), nullptr,
                       QStringLiteral("Setting interface %1 %2")
                           .arg(index)
                           .arg(up ? QLatin1String("up") : QLatin1String("down")));
}

void RtNetlink::setMtu(int index, int mtu) {
  const QString what = QStringLiteral("Setting the MTU of interface %1 to %2").arg(index).arg(mtu);
  // Checked before the cast below, which would turn -1 into 4294967295.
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
  // Stays negative until a well-formed IFLA_MTU is seen, which tells a reply without one from a
  // real value.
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
  // Checked before the length is narrowed to one byte, where 256 would become 0.
  if (address.length < 0 || address.length > 32) throw NetlinkError(EINVAL, what);
  Request request;
  // Replace rather than fail when the address is already there: the outcome is the same.
  _socket->start(request, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* info = request.putExtra<ifaddrmsg>();
  info->ifa_family = AF_INET;
  info->ifa_prefixlen = static_cast<unsigned char>(address.length);
  info->ifa_scope = RT_SCOPE_UNIVERSE;
  info->ifa_index = static_cast<unsigned>(index);
  // The address goes out as given, not through network() as route destinations do, because the
  // host part is what the interface is to own.
  const uint32_t network = htonl(address.address);
  mnl_attr_put(request.header(), IFA_LOCAL, sizeof(network), &network);
  // On a point-to-point link IFA_ADDRESS is the peer's address; setting it equal to IFA_LOCAL
  // means there is no separate peer.
  mnl_attr_put(request.header(), IFA_ADDRESS, sizeof(network), &network);
  _socket->channel.run(request.header(), nullptr, what);
}

namespace {

// Text for error messages only. Gateway and interface are left out when 0, just as putRoute leaves
// them out of the request.
QString routeText(const RtNetlink::Route& route) {
  QString text = route.destination.toString();
  if (route.gateway) text += QStringLiteral(" via ") + ipv4Text(route.gateway);
  if (route.interfaceIndex) text += QStringLiteral(" dev #%1").arg(route.interfaceIndex);
  return text + QStringLiteral(" table %1 metric %2").arg(route.table).arg(route.metric);
}

// Fills an rtmsg and the route's attributes; metric and protocol 0 mean "any" when deleting.
void putRoute(Request& request, const RtNetlink::Route& route, bool adding) {
  // The kernel refuses a destination with bits set beyond its prefix length, so the network form
  // is sent.
  const Ipv4Prefix destination = route.destination.network();
  auto* message = request.putExtra<rtmsg>();
  message->rtm_family = AF_INET;
  message->rtm_dst_len = static_cast<unsigned char>(destination.length);
  // Tables above 255 exist only in RTA_TABLE.
  message->rtm_table =
      static_cast<unsigned char>(route.table < 256 ? route.table : RT_TABLE_UNSPEC);
  message->rtm_protocol = route.protocol;
  if (adding) {
    // Without a gateway the destination is reached directly on the link; with one it lies beyond
    // the next hop.
    message->rtm_scope = route.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    message->rtm_type = RTN_UNICAST;
  } else {
    // The type is left at zero as well, which matches any type in a deletion.
    message->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  nlmsghdr* header = request.header();
  // Sent for small tables too. Table 1000 does not fit the header's byte, which then says
  // RT_TABLE_UNSPEC, so this attribute alone names it; table 254 stands in both places.
  mnl_attr_put_u32(header, RTA_TABLE, route.table);
  // A default route has length 0 and is expressed by the absence of RTA_DST.
  if (destination.length > 0) {
    const uint32_t address = htonl(destination.address);
    mnl_attr_put(header, RTA_DST, sizeof(address), &address);
  }
  if (route.gateway) {
    const uint32_t gateway = htonl(route.gateway);
    mnl_attr_put(header, RTA_GATEWAY, sizeof(gateway), &gateway);
  }
  // Without it the kernel derives the interface from the gateway when adding, and accepts any
  // interface when deleting.
  if (route.interfaceIndex) mnl_attr_put_u32(header, RTA_OIF, route.interfaceIndex);
  if (adding || route.metric) mnl_attr_put_u32(header, RTA_PRIORITY, route.metric);
}

}  // namespace

void RtNetlink::addRoute(const Route& route) {
  const QString what = QStringLiteral("Adding route %1").arg(routeText(route));
  if (route.destination.length < 0 || route.destination.length > 32)
    throw NetlinkError(EINVAL, what);
  Request request;
  // A route with the same destination and metric makes this fail with EEXIST rather than being
  // replaced, so success means that this call created the route.
  _socket->start(request, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  putRoute(request, route, true);
  _socket->channel.run(request.header(), nullptr, what);
}

// Removes at most one matching route per call, and returns false when none matches. Fields left at
// 0 widen the match.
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
  // A dump ends with NLMSG_DONE rather than a plain acknowledgement; run accepts either.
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
        // Cloned entries are cached lookup results, not configured routes.
        if (header->rtm_flags & RTM_F_CLONED) return;
        Route route;
        route.destination = Ipv4Prefix{0, header->rtm_dst_len};
        route.protocol = header->rtm_protocol;
        // A first value from the one-byte field; RTA_TABLE overrides it below, which tables above
        // 255 depend on.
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
              // The payload length is tested first, so the hop's own fields are read only when
              // they are there. The hop must then cover its header and end within the attribute.
              if (length < sizeof(rtnexthop) || hop->rtnh_len < sizeof(rtnexthop) ||
                  hop->rtnh_len > length)
                break;
              if (!route.interfaceIndex) route.interfaceIndex = hop->rtnh_ifindex;
              const char* start = reinterpret_cast<const char*>(hop);
              // The hop's attributes begin after its 8-byte header. A hop with just an IPv4
              // gateway has length 16: 8 for the header, 4 for the attribute header and 4 for the
              // address.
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

// Picks the lowest metric among the main table's routes of length 0; with metrics 100 and 600 the
// first wins, and on a tie the one listed earlier stays. Interface and protocol are not looked at,
// so a default route the program added itself can be returned too. Empty when there is none.
std::optional<RtNetlink::Route> RtNetlink::defaultRoute() {
  std::optional<Route> best;
  for (const Route& route : routes(RT_TABLE_MAIN)) {
    if (route.destination.length != 0) continue;
    if (!best || route.metric < best->metric) best = route;
  }
  return best;
}

namespace kernel_wireguard {
namespace {

// Allowed IPs per WG_CMD_SET_DEVICE message, keeping every message well below the socket's limit;
// later messages add to the peer's list.
constexpr qsizetype kAllowedIpsPerMessage = 256;

// A generic netlink socket with the "wireguard" family's id resolved.
struct GenericChannel {
  Channel channel;
  uint16_t family = 0;

  // Generic netlink families get their ids when they register, so the id is asked for by name on
  // each new channel before any WireGuard command can be sent.
  explicit GenericChannel(const QString& what)
      : channel(NETLINK_GENERIC, what + QStringLiteral(" (opening a generic netlink socket)")) {
    const QString lookup = what + QStringLiteral(" (looking up the kernel's WireGuard family)");
    Request request;
    nlmsghdr* header = request.header();
    header->nlmsg_type = GENL_ID_CTRL;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header->nlmsg_seq = channel.nextSequence();
    auto* genl = request.putExtra<genlmsghdr>();
    genl->cmd = CTRL_CMD_GETFAMILY;
    genl->version = 1;
    mnl_attr_put_strz(header, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
    channel.run(
        header,
        [&](const nlmsghdr* message) {
          forEachAttribute(message, sizeof(genlmsghdr), [&](const nlattr* attribute) {
            if (mnl_attr_get_type(attribute) == CTRL_ATTR_FAMILY_ID &&
                mnl_attr_validate(attribute, MNL_TYPE_U16) == 0)
              family = mnl_attr_get_u16(attribute);
          });
        },
        lookup);
    // Covers a reply that was acknowledged but held no usable id.
    if (!family) throw NetlinkError(ENOENT, lookup);
  }

  // The message type is the family, and the command travels in the generic header behind it.
  // Attributes may follow directly, as that header is already added here.
  void start(Request& request, uint8_t command, uint16_t flags) {
    nlmsghdr* header = request.header();
    header->nlmsg_type = family;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    header->nlmsg_seq = channel.nextSequence();
    auto* genl = request.putExtra<genlmsghdr>();
    genl->cmd = command;
    genl->version = WG_GENL_VERSION;
  }
};

}  // namespace

// Gives the interface its private key and exactly one peer. All input is checked before the socket
// is opened, so an invalid key size, keepalive or prefix changes nothing. Long lists are split
// over several messages: 600 allowed IPs go out as 256, 256 and 88.
void configure(const QString& interfaceName, const WireGuardSettings& settings) {
  const QString what = QStringLiteral("Configuring WireGuard interface %1").arg(interfaceName);
  const QByteArray name = interfaceNameBytes(interfaceName);
  if (!validInterfaceName(name) || settings.privateKey.size() != WG_KEY_LEN ||
      settings.peerPublicKey.size() != WG_KEY_LEN || settings.persistentKeepalive < 0 ||
      settings.persistentKeepalive > 0xffff)
    throw NetlinkError(EINVAL, what);
  for (const Ipv4Prefix& prefix : settings.allowedIps) {
    if (prefix.length < 0 || prefix.length > 32) throw NetlinkError(EINVAL, what);
  }

  GenericChannel generic(what);
  qsizetype next = 0;
  // The body runs at least once, so an empty list still sets the key and the peer and clears the
  // peer's allowed IPs.
  do {
    const bool first = next == 0;
    const qsizetype count = std::min(kAllowedIpsPerMessage, settings.allowedIps.size() - next);
    // An allowed IP takes 28 bytes: 4 for its nest and 8 each for family, address and mask. The 32
    // per entry cover that and the 1024 the rest; a full message gets 1024 + 256 * 32 = 9216
    // bytes.
    Request request(1024 + static_cast<size_t>(count) * 32);
    generic.start(request, WG_CMD_SET_DEVICE, 0);
    nlmsghdr* header = request.header();
    mnl_attr_put_strz(header, WGDEVICE_A_IFNAME, name.constData());
    if (first) {
      mnl_attr_put(header, WGDEVICE_A_PRIVATE_KEY, WG_KEY_LEN, settings.privateKey.constData());
      // Only in the first message: repeated later, it would drop the peer together with the ranges
      // already added.
      mnl_attr_put_u32(header, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
    }
    nlattr* peers = mnl_attr_nest_start(header, WGDEVICE_A_PEERS);
    // Entries of a netlink list carry no meaningful type, hence the 0 here and for each allowed
    // IP.
    nlattr* peer = mnl_attr_nest_start(header, 0);
    mnl_attr_put(header, WGPEER_A_PUBLIC_KEY, WG_KEY_LEN, settings.peerPublicKey.constData());
    if (first) {
      mnl_attr_put_u32(header, WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS);
      // Address 0 means no endpoint is known, and the attribute is left out.
      if (settings.endpointAddress) {
        sockaddr_in endpoint = {};
        endpoint.sin_family = AF_INET;
        endpoint.sin_port = htons(settings.endpointPort);
        endpoint.sin_addr.s_addr = htonl(settings.endpointAddress);
        mnl_attr_put(header, WGPEER_A_ENDPOINT, sizeof(endpoint), &endpoint);
      }
      // An interval in seconds; 0 turns keepalives off. The range check above ensures that the
      // cast keeps the value.
      mnl_attr_put_u16(header, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                       static_cast<uint16_t>(settings.persistentKeepalive));
    } else {
      // Only add to the peer the first message made; never create one here.
      mnl_attr_put_u32(header, WGPEER_A_FLAGS, WGPEER_F_UPDATE_ONLY);
    }
    nlattr* allowedIps = mnl_attr_nest_start(header, WGPEER_A_ALLOWEDIPS);
    for (qsizetype i = next; i < next + count; ++i) {
      const Ipv4Prefix prefix = settings.allowedIps.at(i).network();
      nlattr* allowedIp = mnl_attr_nest_start(header, 0);
      mnl_attr_put_u16(header, WGALLOWEDIP_A_FAMILY, AF_INET);
      const uint32_t address = htonl(prefix.address);
      mnl_attr_put(header, WGALLOWEDIP_A_IPADDR, sizeof(address), &address);
      mnl_attr_put_u8(header, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(prefix.length));
      mnl_attr_nest_end(header, allowedIp);
    }
    mnl_attr_nest_end(header, allowedIps);
    mnl_attr_nest_end(header, peer);
    mnl_attr_nest_end(header, peers);
    generic.channel.run(header, nullptr, what);
    // Reached only when the kernel has accepted the message, since run throws otherwise. The
    // kernel applies each message by itself, so ranges sent before a failure stay in place.
    next += count;
  } while (next < settings.allowedIps.size());
}

// Returns the newest handshake among the interface's peers in Unix seconds, or 0 when there has
// been none. Fractions are dropped, so two handshakes within one second look the same.
qint64 lastHandshake(const QString& interfaceName) {
  const QString what =
      QStringLiteral("Reading the last handshake of WireGuard interface %1").arg(interfaceName);
  const QByteArray name = interfaceNameBytes(interfaceName);
  if (!validInterfaceName(name)) throw NetlinkError(EINVAL, what);
  GenericChannel generic(what);
  Request request;
  generic.start(request, WG_CMD_GET_DEVICE, NLM_F_DUMP);
  mnl_attr_put_strz(request.header(), WGDEVICE_A_IFNAME, name.constData());
  // Kept outside the callback because a dump may spread over several messages; the maximum is
  // taken across all of them.
  qint64 latest = 0;
  generic.channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        forEachAttribute(message, sizeof(genlmsghdr), [&](const nlattr* attribute) {
          if (mnl_attr_get_type(attribute) != WGDEVICE_A_PEERS) return;
          forEachNested(attribute, [&](const nlattr* peer) {
            forEachNested(peer, [&](const nlattr* field) {
              if (mnl_attr_get_type(field) != WGPEER_A_LAST_HANDSHAKE_TIME ||
                  mnl_attr_get_payload_len(field) < sizeof(__kernel_timespec))
                return;
              __kernel_timespec time;
              // Copied rather than cast: netlink aligns attributes to 4 bytes, while the structure
              // holds 64-bit fields.
              memcpy(&time, mnl_attr_get_payload(field), sizeof(time));
              latest = std::max<qint64>(latest, time.tv_sec);
            });
          });
        });
      },
      what);
  return latest;
}

}  // namespace kernel_wireguard
