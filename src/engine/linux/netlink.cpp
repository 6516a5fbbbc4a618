/*
 * Turns calls about interfaces and their addresses into rtnetlink messages, and the kernel's
 * replies into plain values. A request is built in a fixed order: start() sets type and flags,
 * putExtra() adds the fixed structure for that type, attributes follow, and the message is then
 * run on the object's one socket. Attributes must come last because libmnl appends them at the
 * message's current end. Replies reach a callback that fills local variables, which are read once
 * the run has returned. Names and prefixes that cannot be valid are turned away before anything is
 * sent.
 */
#include "engine/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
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
#include "engine/linux/rtnetlink_socket.h"

using namespace netlink_channel;
using namespace rtnetlink;

// The text joins the request and the system's wording, as in "Setting the MTU of interface 7 to 0:
// Invalid argument". The number is kept apart so that callers can branch on it. Not each one comes
// from the kernel: EINVAL, EAFNOSUPPORT and EBADMSG are also raised in this code.
NetlinkError::NetlinkError(int error, const QString& what)
    : std::runtime_error((what + QStringLiteral(": ") + qt_error_string(error)).toStdString()),
      _error(error) {}

namespace rtnetlink {

int familyOf(const IpAddress& address) {
  if (address.isV4()) return AF_INET;
  if (address.isV6()) return AF_INET6;
  return AF_UNSPEC;
}

// Reads an address by the family the caller expects. A payload too short for that family, or
// another family, gives a null address, which callers treat as if the attribute were absent.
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

// The address must not be null: whatever is not IPv4 is written as 16 bytes. The address requests
// below check validPrefix() first.
void putAddress(nlmsghdr* header, uint16_t type, const IpAddress& address) {
  mnl_attr_put(header, type, address.isV4() ? 4 : 16, address.bytes().data());
}

// Any family but AF_INET yields ::/0, so the family has to be checked beforehand.
IpPrefix anyOf(int family) {
  return IpPrefix{family == AF_INET ? IpAddress::v4(0) : IpAddress::v6({}), 0};
}

// Both ends count: 0 to 32 for IPv4, 0 to 128 for IPv6. The check must precede the cast to the
// 8-bit ifa_prefixlen, where a length of 280 would turn into 24.
bool validPrefix(const IpPrefix& prefix) {
  return !prefix.address.isNull() && prefix.length >= 0 && prefix.length <= prefix.address.bits();
}

// Without this check AF_UNSPEC would go through, which asks the kernel for all families at once.
void requireFamily(int family, const QString& what) {
  if (family != AF_INET && family != AF_INET6) throw NetlinkError(EAFNOSUPPORT, what);
}

QString familyText(int family) {
  return family == AF_INET6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
}

}  // namespace rtnetlink

namespace {

// The ifinfomsg of a request about one interface.
ifinfomsg* putLinkHeader(Request& request, int index) {
  // The structure lies inside the request's own buffer, so the returned pointer is good only as
  // long as the request.
  auto* info = request.putExtra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  return info;
}

}  // namespace

// The socket is owned through a plain pointer; copying is deleted in the header, so it is freed
// exactly once.
RtNetlink::RtNetlink() : _socket(new Socket) {}

RtNetlink::~RtNetlink() {
  delete _socket;
}

int RtNetlink::linkIndex(const QString& name) {
  const QByteArray bytes = interfaceNameBytes(name);
  // No interface can bear an invalid name, so the answer is known without asking the kernel.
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
    // Only "no such device" means the name is free. Other errors pass on, or a failed lookup would
    // look like a missing interface.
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
  // NLM_F_EXCL matters: without it, a request naming an existing interface would change that one
  // instead of failing.
  _socket->start(request, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  request.putExtra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(request.header(), IFLA_IFNAME, bytes.constData());
  // The kind has to sit inside IFLA_LINKINFO. Ending the nest writes the outer attribute's length,
  // so it must follow the inner attribute.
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
  // ENODEV becomes false here, so deleting an interface that is already gone is no error; other
  // failures still throw.
  return _socket->runUnlessAbsent(request, ENODEV,
                                  QStringLiteral("Deleting interface %1").arg(name));
}

void RtNetlink::setLinkUp(int index, bool up) {
  Request request;
  _socket->start(request, RTM_NEWLINK, 0);
  auto* info = putLinkHeader(request, index);
  info->ifi_flags = up ? IFF_UP : 0;
  // ifi_change is the mask of flags to alter. With only IFF_UP in it, taking the interface down
  // sends flags 0 without clearing its other flags.
  info->ifi_change = IFF_UP;
  _socket->channel.run(request.header(), nullptr,
                       QStringLiteral("Setting interface %1 %2")
                           .arg(index)
                           .arg(up ? QLatin1String("up") : QLatin1String("down")));
}

void RtNetlink::setMtu(int index, int mtu) {
  const QString what = QStringLiteral("Setting the MTU of interface %1 to %2").arg(index).arg(mtu);
  // Checked before the cast to unsigned, which would turn -1 into 4294967295.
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
  // Stays -1 unless a reply carries a well-formed IFLA_MTU, which tells a reply without one from a
  // real value.
  int mtu = -1;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWLINK) return;
        // The size passed is that of the fixed structure, since the attributes start right behind
        // it.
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
  // A dump sends one message per interface, so the callback runs once for each and appends to the
  // list.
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
        // An interface without a readable name is still listed, with an empty name.
        found.append(link);
      },
      QStringLiteral("Listing the interfaces"));
  return found;
}

RtNetlink::LinkStatistics RtNetlink::linkStatistics(int index) {
  const QString what = QStringLiteral("Reading the counters of interface %1").arg(index);
  Request request;
  // Unlike the other link queries, this one must not send RTEXT_FILTER_SKIP_STATS, which would
  // leave out the very attribute it reads.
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
          // The four counters used are the structure's first four 64-bit fields, 32 bytes in all.
          // A shorter payload is ignored and ends in EBADMSG below.
          if (length < 4 * sizeof(__u64)) return;
          // Copies no more than either side holds: fields a shorter payload lacks stay zero, and
          // extra ones from a newer kernel are cut off.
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
  // Adding and deleting share this, so both describe an address in the same way.
  auto* info = request.putExtra<ifaddrmsg>();
  info->ifa_family = static_cast<unsigned char>(familyOf(address.address));
  info->ifa_prefixlen = static_cast<unsigned char>(address.length);
  info->ifa_scope = RT_SCOPE_UNIVERSE;
  info->ifa_index = static_cast<unsigned>(index);
  // Giving the same address as local and as IFA_ADDRESS means there is no peer.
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
    // The flag goes out twice: the header field has only 8 bits, and kernels that know the 32-bit
    // IFA_FLAGS attribute use that in its place.
    mnl_attr_put_u32(request.header(), IFA_FLAGS, IFA_F_NODAD);
  }
  _socket->channel.run(request.header(), nullptr, what);
}

bool RtNetlink::deleteAddress(int index, const IpPrefix& address) {
  const QString what =
      QStringLiteral("Deleting address %1 from interface %2").arg(address.toString()).arg(index);
  // A malformed prefix throws, so false is kept for an address the interface does not have.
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
        // Attributes are decoded by the family asked for, so a reply of another family must not
        // get that far.
        if (info->ifa_family != family) return;
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a point-to-point
        // link, and IPv6 sends it alone when there is no peer.
        IpAddress local;
        IpAddress address;
        // Both addresses are collected before one is chosen, so the order of the attributes does
        // not matter.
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
