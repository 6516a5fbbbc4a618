#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

// What the rtnetlink and the kernel WireGuard requests share: a socket that runs one request at a
// time, request buffers, and attribute walks. Internal to the netlink code.
namespace netlink_channel {

// One netlink socket of a protocol, bound to a kernel-assigned port, used for one request at a
// time.
class Channel {
 public:
  Channel(int protocol, const QString& what);  // throws NetlinkError
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  unsigned nextSequence() { return ++_sequence; }

  // Sends the request (its sequence number already set) and reads replies until the kernel's
  // acknowledgement or the end of a dump. Every data message goes to onMessage. Throws
  // NetlinkError with the kernel's errno.
  void run(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& onMessage,
           const QString& what);

 private:
  mnl_socket* _nl = nullptr;
  unsigned _portId = 0;
  unsigned _sequence = 0;
};

// A request message in a buffer of its own.
class Request {
 public:
  explicit Request(size_t size = MNL_SOCKET_BUFFER_SIZE);
  // Request buffers may hold a private key.
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  nlmsghdr* header() { return _header; }

  template <typename T>
  T* putExtra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(_header, sizeof(T)));
  }

 private:
  std::vector<char> _buffer;
  nlmsghdr* _header;
};

QByteArray interfaceNameBytes(const QString& name);
bool validInterfaceName(const QByteArray& name);

// Calls visit for each attribute in [start, end). (libmnl's iteration macros are C only.)
template <typename Visit>
void forEachAttribute(const void* start, const void* end, Visit&& visit) {
  const auto* attribute = static_cast<const nlattr*>(start);
  int remaining = static_cast<int>(static_cast<const char*>(end) - static_cast<const char*>(start));
  while (mnl_attr_ok(attribute, remaining)) {
    visit(attribute);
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

template <typename Visit>
void forEachNested(const nlattr* nest, Visit&& visit) {
  const auto* start = static_cast<const char*>(mnl_attr_get_payload(nest));
  forEachAttribute(start, start + mnl_attr_get_payload_len(nest), visit);
}

}  // namespace netlink_channel
