#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <QString>

#include "engine/ip_prefix.h"
#include "engine/linux/netlink.h"
#include "engine/linux/netlink_channel.h"

// What RtNetlink's link and address requests (netlink.cpp) and its route and rule requests
// (netlink_routes.cpp) share: the socket and the address and family helpers. Internal to them.
namespace rtnetlink {

int familyOf(const IpAddress& address);
// The family's address in an attribute; null when the attribute is too short for it.
IpAddress attributeAddress(const nlattr* attribute, int family);
// The address's bytes, in network order as IpAddress keeps them.
void putAddress(nlmsghdr* header, uint16_t type, const IpAddress& address);
// The family's "everything" block (0.0.0.0/0 or ::/0), whose address a dump leaves out.
IpPrefix anyOf(int family);
bool validPrefix(const IpPrefix& prefix);
void requireFamily(int family, const QString& what);
QString familyText(int family);

// The fixed header of a reply of that type; null for another type or a message too short for it.
template <typename Header>
const Header* headerOf(const nlmsghdr* message, uint16_t type) {
  if (message->nlmsg_type != type || mnl_nlmsg_get_payload_len(message) < sizeof(Header))
    return nullptr;
  return static_cast<const Header*>(mnl_nlmsg_get_payload(message));
}

}  // namespace rtnetlink

struct RtNetlink::Socket {
  netlink_channel::Channel channel{NETLINK_ROUTE, QStringLiteral("Opening an rtnetlink socket")};

  // A request of the given type and flags, its sequence number set.
  void start(netlink_channel::Request& request, uint16_t type, uint16_t flags) {
    nlmsghdr* header = request.header();
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    header->nlmsg_seq = channel.nextSequence();
  }

  // Runs a request whose one expected failure, the kernel's errno for "there is none", is no
  // error but false.
  bool runUnlessAbsent(netlink_channel::Request& request, int absent, const QString& what) {
    try {
      channel.run(request.header(), nullptr, what);
    } catch (const NetlinkError& error) {
      if (error.error() == absent) return false;
      throw;
    }
    return true;
  }
};
