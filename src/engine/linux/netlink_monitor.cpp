#include "engine/linux/netlink_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>

#include "core/log/diagnostic_log.h"
#include "engine/linux/netlink.h"

namespace {

// Notifications are small; one that does not fit is dropped whole, which is as good as read.
constexpr size_t kReadSize = 16384;
// Reads per wake-up: a flood of changes must not hold the event loop, and what is left wakes it
// again.
constexpr int kMaxReads = 256;

}  // namespace

RtNetlinkMonitor::RtNetlinkMonitor(QObject* parent) : QObject(parent) {
  const QString what = QStringLiteral("Watching links, addresses and routes");
  _fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (_fd < 0) throw NetlinkError(errno, what);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    const int error = errno;
    ::close(_fd);
    throw NetlinkError(error, what);
  }
  for (const int group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                          RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE}) {
    if (::setsockopt(_fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
      const int error = errno;
      ::close(_fd);
      throw NetlinkError(error, what);
    }
  }
  _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, &RtNetlinkMonitor::_drain);
}

RtNetlinkMonitor::~RtNetlinkMonitor() {
  delete _notifier;
  ::close(_fd);
}

void RtNetlinkMonitor::_drain() {
  std::array<char, kReadSize> buffer;
  bool change = false;
  for (int reads = 0; reads < kMaxReads; ++reads) {
    const ssize_t received = ::recv(_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received >= 0) {
      change = true;
      continue;
    }
    if (errno == EINTR) continue;
    // Notifications were lost: whatever they said, the state is to be read again.
    if (errno == ENOBUFS) {
      change = true;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // A socket that keeps failing would wake the loop without end.
      logDiagnostic(QStringLiteral("netlink monitor stopped: ") + qt_error_string(errno),
                    QStringLiteral("RtNetlinkMonitor"));
      _notifier->setEnabled(false);
      change = true;
    }
    break;
  }
  if (change) emit changed();
}
