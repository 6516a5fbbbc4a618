#include "engine/linux/netlink_channel.h"

#include <linux/if.h>
#include <string.h>

#include <cerrno>
#include <ctime>

#include "engine/linux/netlink.h"

namespace netlink_channel {

namespace {

// Large enough for one dump batch: the kernel sizes its dump messages to the reader's buffer.
constexpr size_t kReceiveBufferSize = 32768;

int onData(const nlmsghdr* message, void* data) {
  (*static_cast<std::function<void(const nlmsghdr*)>*>(data))(message);
  return MNL_CB_OK;
}

int onError(const nlmsghdr* message, void*) {
  if (message->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
    errno = EBADMSG;
    return MNL_CB_ERROR;
  }
  const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
  if (error->error == 0) return MNL_CB_STOP;  // the acknowledgement
  errno = error->error < 0 ? -error->error : error->error;
  return MNL_CB_ERROR;
}

int onDone(const nlmsghdr* message, void*) {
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

}  // namespace

Channel::Channel(int protocol, const QString& what) {
  _nl = mnl_socket_open(protocol);
  if (!_nl) throw NetlinkError(errno, what);
  // Error acknowledgements leave out the request: it may be large (allowed IPs) or secret (a
  // private key), and is of no use here.
  int on = 1;
  mnl_socket_setsockopt(_nl, NETLINK_CAP_ACK, &on, sizeof(on));
  if (mnl_socket_bind(_nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int error = errno;
    mnl_socket_close(_nl);
    throw NetlinkError(error, what);
  }
  _portId = mnl_socket_get_portid(_nl);
  _sequence = static_cast<unsigned>(time(nullptr));
}

Channel::~Channel() {
  mnl_socket_close(_nl);
}

void Channel::run(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& onMessage,
                  const QString& what) {
  if (mnl_socket_sendto(_nl, request, request->nlmsg_len) < 0) throw NetlinkError(errno, what);
  std::vector<char> buffer(kReceiveBufferSize);
  // A WireGuard device's dump carries its private key.
  struct Wipe {
    std::vector<char>& bytes;
    ~Wipe() { explicit_bzero(bytes.data(), bytes.size()); }
  } wipe{buffer};
  for (;;) {
    const ssize_t received = mnl_socket_recvfrom(_nl, buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      throw NetlinkError(errno, what);
    }
    // The control callbacks replace libmnl's defaults so that an error at the end of a dump
    // (carried in NLMSG_DONE) is not taken for success.
    mnl_cb_t control[NLMSG_DONE + 1] = {};
    control[NLMSG_ERROR] = &onError;
    control[NLMSG_DONE] = &onDone;
    const int result = mnl_cb_run2(buffer.data(), static_cast<size_t>(received), request->nlmsg_seq,
                                   _portId, onMessage ? &onData : nullptr,
                                   const_cast<std::function<void(const nlmsghdr*)>*>(&onMessage),
                                   control, MNL_ARRAY_SIZE(control));
    if (result < 0) throw NetlinkError(errno, what);
    if (result == MNL_CB_STOP) return;
  }
}

Request::Request(size_t size) : _buffer(size, 0) {
  _header = mnl_nlmsg_put_header(_buffer.data());
}

Request::~Request() {
  explicit_bzero(_buffer.data(), _buffer.size());
}

QByteArray interfaceNameBytes(const QString& name) {
  return name.toUtf8();
}

bool validInterfaceName(const QByteArray& name) {
  return !name.isEmpty() && name.size() < IFNAMSIZ && !name.contains('/') && !name.contains('\0');
}

}  // namespace netlink_channel
