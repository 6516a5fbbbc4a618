// The worker thread's side of an SslTunnel: the session from the connect to the end of the
// library's main loop, what the server pushed, and how failures are reported.
#include "engine/linux/ssl_tunnel_worker.h"

#include <QMetaObject>
#include <QRegularExpression>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <locale.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How often the library tries to get a lost CSTP connection back (within the settings' window).
constexpr int kReconnectIntervalS = 5;
// How often the library retries DTLS when the server offers it but UDP does not get through.
constexpr int kDtlsAttemptPeriodS = 60;

// "255.255.255.0" as 24; none for a mask with holes or anything else.
std::optional<int> netmaskLength(const QString& text) {
  const auto mask = parseIpv4(text);
  if (!mask) return std::nullopt;
  int length = 0;
  while (length < 32 && (*mask & (0x80000000u >> length)) != 0) ++length;
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
  const quint32 expected = length == 0 ? 0 : ~quint32(0) << (32 - length);
  if (*mask != expected) return std::nullopt;
  return length;
}

// A split route as the server sends it: "a.b.c.d/255.255.255.0" (or, from some, "a.b.c.d/24").
std::optional<Ipv4Prefix> parseRoute(const QString& text) {
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  if (slash < 0) return Ipv4Prefix::parse(text, true);
  const QString mask = text.mid(slash + 1);
  // Without a dot, what follows the slash is a prefix length and not a mask.
  if (!mask.contains(QLatin1Char('.'))) return Ipv4Prefix::parse(text);
  const auto address = parseIpv4(text.left(slash));
  const auto length = netmaskLength(mask);
  if (!address || !length) return std::nullopt;
  return Ipv4Prefix{*address, *length}.network();
}

}  // namespace

// After run() the library handle and both descriptors are gone already. What is left to release
// here belongs to a worker whose start() failed before the thread existed. The thread must have
// been joined by now.
SslTunnel::Worker::~Worker() {
  if (vpn) openconnect_vpninfo_free(vpn);
  if (tunFd >= 0) ::close(tunFd);
  if (socketDup >= 0) ::close(socketDup);
  wipe(cookieValue);
}

void SslTunnel::Worker::wipe(QByteArray& bytes) {
  // Overwritten before clear(), which gives up the buffer and with it the way to reach the bytes.
  if (!bytes.isEmpty()) std::memset(bytes.data(), 0, size_t(bytes.size()));
  bytes.clear();
}

QString SslTunnel::Worker::errnoText(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

// The caller holds the mutex, because run() sets cmdFd to -1 under it. The cancelling flag is set
// even without a pipe: it keeps progress() from reporting a stall and lowers the log level of the
// errors that follow.
void SslTunnel::Worker::cancelLocked() {
  cancelling = true;
  if (cmdFd < 0) return;
  const char command = OC_CMD_CANCEL;
  [[maybe_unused]] const ssize_t written = ::write(cmdFd, &command, 1);
}

// Unlike cancelLocked() it leaves the cancelling flag alone, so asking for statistics does not
// disturb stall reports. The caller holds the mutex; after the session the request is dropped.
void SslTunnel::Worker::requestLocked(char command) {
  if (cmdFd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(cmdFd, &command, 1);
}

void SslTunnel::Worker::interruptLocked() {
  // A shutdown acts on the connection itself, which the duplicate shares with the library's own
  // descriptor, so a library waiting on it wakes up. Closing the duplicate would not do that.
  // SslTunnel::reconnect() uses the same cut to provoke a reconnect.
  if (socketDup >= 0) ::shutdown(socketDup, SHUT_RDWR);
}

// The done reference must name a field guarded by the mutex: the wait releases the lock so that
// the worker thread can set it. With graceMs 0 the connection is cut at once unless done is set
// already. It may return before done is true, so stop() still joins the thread afterwards.
void SslTunnel::Worker::cancelAndWait(std::unique_lock<std::mutex>& lock, const bool& done,
                                      int graceMs) {
  cancelLocked();
  if (!changed.wait_for(lock, std::chrono::milliseconds(graceMs), [&done] { return done; }))
    interruptLocked();
}

// Carries a signal from the worker thread to the object's thread.
void SslTunnel::Worker::post(std::function<void(SslTunnel*)> emitter) {
  SslTunnel* target = owner;
  auto gate = silenced;
  QMetaObject::invokeMethod(
      target,
      [target, gate, emitter = std::move(emitter)] {
        // The gate is read on delivery and not when posting, so a signal that was already queued
        // when stop() or close() was called is held back too.
        if (!gate->load()) emitter(target);
      },
      Qt::QueuedConnection);
}

// Nothing is emitted yet. The signal waits in outcome until run() has released the library and the
// device, so a listener that starts again at once does not meet the old tun device. Failures
// inside start() post it themselves.
void SslTunnel::Worker::fail(const QString& code, const QString& message) {
  qCWarning(lcSslTunnel).noquote() << code << message;
  outcome = [code, message](SslTunnel* tunnel) { emit tunnel->failed(code, message); };
}

void SslTunnel::Worker::end(const QString& code, const QString& message) {
  qCWarning(lcSslTunnel).noquote() << code << message;
  outcome = [code, message](SslTunnel* tunnel) { emit tunnel->ended(code, message); };
}

// Body of the worker thread. The order of the teardown matters: the command pipe is withdrawn, the
// library freed, the device and the socket duplicate closed, and then the outcome is posted.
void SslTunnel::Worker::run() {
  // The library's messages untranslated, whatever the process's locale: some are recognised.
  const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // Changes the locale of this thread alone; the rest of the process keeps its own.
  if (cLocale) ::uselocale(cLocale);
  session();
  {
    // From here on nobody may write to the command pipe: the library closes it.
    std::lock_guard lock(mutex);
    cmdFd = -1;
    connectDone = true;
  }
  changed.notify_all();
  openconnect_vpninfo_free(vpn);
  // Cleared so that the destructor does not free the handle a second time.
  vpn = nullptr;
  // The device goes away with its last file.
  if (tunFd >= 0) ::close(tunFd);
  tunFd = -1;
  {
    std::lock_guard lock(mutex);
    if (socketDup >= 0) ::close(socketDup);
    socketDup = -1;
    // Set once nothing is left that could block for long. stop() and close() wait for this flag
    // before they decide whether to cut the connection.
    finished = true;
  }
  changed.notify_all();
  // Empty after a requested stop, in which case there is nothing to tell.
  if (outcome) post(std::move(outcome));
  // Also after stop() silenced the rest: close() waits for it.
  SslTunnel* target = owner;
  // Bypasses post(), whose gate is shut during close(). Queued after the outcome for the same
  // object, so it is delivered after it.
  QMetaObject::invokeMethod(
      target, [target] { emit target->workerFinished(); }, Qt::QueuedConnection);
  if (cLocale) {
    ::uselocale(LC_GLOBAL_LOCALE);
    ::freelocale(cLocale);
  }
}

void SslTunnel::Worker::session() {
  // Blocks until the connection is up or has failed. The watchdog or stop() can end the wait by a
  // cancel or by cutting the socket.
  const int result = openconnect_make_cstp_connection(vpn);
  bool timedOutNow = false;
  bool stopping = false;
  {
    // Setting connectDone and reading timedOut under one lock settles the race with the watchdog:
    // either it has timed out already, or it sees connectDone and leaves the session alone.
    std::lock_guard lock(mutex);
    connectDone = true;
    timedOutNow = timedOut;
    stopping = stopRequested;
  }
  changed.notify_all();
  if (stopping) return;
  // A connection that succeeded just after the time limit counts as failed too, because the cancel
  // has been sent to the library.
  if (timedOutNow || result != 0) {
    reportConnectFailure(result, timedOutNow);
    return;
  }
  qCInfo(lcSslTunnel).noquote() << "CSTP connection to" << serverText() << "is up";

  QString problem;
  const std::optional<IpInfo> info = copyIpInfo(&problem);
  if (!info) {
    fail(QStringLiteral("SSL_SETUP_FAILED"),
         QStringLiteral("%1 sent an unusable tunnel setup: %2.").arg(serverText(), problem));
    return;
  }
  // Opened here rather than by openconnect_setup_tun_device(), which without a vpnc-script
  // never closes the device's file: the device would outlive the tunnel.
  if (!openTun(&problem)) {
    fail(QStringLiteral("SSL_SETUP_FAILED"),
         QStringLiteral("Could not create the tun device %1: %2. The engine needs the "
                        "CAP_NET_ADMIN capability and a free interface name.")
             .arg(interfaceName, problem));
    return;
  }
  // The library reports failure as a negative errno value, hence the sign change for the text.
  const int tun = openconnect_setup_tun_fd(vpn, tunFd);
  if (tun != 0) {
    fail(QStringLiteral("SSL_SETUP_FAILED"),
         QStringLiteral("The tun device %1 could not be used (%2).")
             .arg(interfaceName, errnoText(-tun)));
    return;
  }
  // Failure here is not fatal, since the CSTP channel over TLS carries the traffic by itself.
  if (offersDtls && openconnect_setup_dtls(vpn, kDtlsAttemptPeriodS) != 0)
    qCInfo(lcSslTunnel) << "DTLS is not available; the tunnel stays on TLS";

  const IpInfo& pushed = *info;
  qCInfo(lcSslTunnel).noquote() << "tunnel" << interfaceName << "up with"
                                << pushed.address.toString();
  // Set before the main loop, because progress() ignores signs of a lost connection until then.
  // lastReceived starts at the present time, so a tunnel that has received nothing yet does not
  // look as if it never had contact.
  established = true;
  lastReceived = qint64(std::time(nullptr));
  post([pushed](SslTunnel* tunnel) { emit tunnel->established(pushed); });

  // Leftovers of the connect phase must not show up as the cause when reportEnd() explains how the
  // loop ended.
  lastError.clear();
  lastCause.clear();
  // Stays here for the life of the tunnel. The retry interval never exceeds the window: a window
  // of 30 s gives tries 5 s apart, one of 3 s gives 3 s.
  const int end =
      openconnect_mainloop(vpn, reconnectTimeoutS, qMin(kReconnectIntervalS, reconnectTimeoutS));
  {
    std::lock_guard lock(mutex);
    stopping = stopRequested;
  }
  // A cancelled loop returns -EINTR. Any other result during a stop is passed over without a
  // report, because the user asked for the end.
  if (stopping && end == -EINTR) {
    qCInfo(lcSslTunnel).noquote() << "tunnel" << interfaceName << "closed";
    return;
  }
  if (stopping) return;
  reportEnd(end);
}

bool SslTunnel::Worker::openTun(QString* problem) {
  // Close-on-exec keeps the descriptor out of child processes; one that inherited it would keep
  // the device alive after the tunnel.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *problem = QStringLiteral("/dev/net/tun: %1").arg(errnoText(errno));
    return false;
  }
  ifreq request{};
  // The flags ask for plain IP packets without an extra header, and for a refusal when the name is
  // taken instead of attaching to the existing device. That refusal arrives as EBUSY below.
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
  const QByteArray name = interfaceName.toUtf8();
  // Copies at most 15 of the 16 bytes; the request was zeroed, so the name always ends in a null
  // byte.
  std::memcpy(request.ifr_name, name.constData(),
              size_t(qMin<qsizetype>(name.size(), IFNAMSIZ - 1)));
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    *problem = error == EBUSY ? QStringLiteral("an interface of that name exists already")
                              : errnoText(error);
    return false;
  }
  tunFd = fd;
  return true;
}

// The structures belong to the library and go away with it, so everything is copied into Qt values
// that can travel to the other thread. A missing IPv4 address or a bad netmask fails the setup; a
// single unreadable DNS server, route or IPv6 address is left out.
std::optional<SslTunnel::IpInfo> SslTunnel::Worker::copyIpInfo(QString* problem) {
  const struct oc_ip_info* ip = nullptr;
  const struct oc_vpn_option* cstpOptions = nullptr;
  const struct oc_vpn_option* dtlsOptions = nullptr;
  if (openconnect_get_ip_info(vpn, &ip, &cstpOptions, &dtlsOptions) != 0 || !ip) {
    *problem = QStringLiteral("the server sent no addresses for the tunnel");
    return std::nullopt;
  }
  IpInfo info;
  const auto address = ip->addr ? parseIpv4(QString::fromUtf8(ip->addr)) : std::nullopt;
  if (!address) {
    *problem = QStringLiteral("the server assigned no IPv4 address to the tunnel");
    return std::nullopt;
  }
  // Without a netmask the tunnel address stands alone as a /32.
  int length = 32;
  if (ip->netmask) {
    const auto parsed = netmaskLength(QString::fromUtf8(ip->netmask));
    if (!parsed) {
      *problem = QStringLiteral("the server sent an unusable netmask");
      return std::nullopt;
    }
    length = *parsed;
  }
  info.address = Ipv4Prefix{*address, length};
  info.mtu = ip->mtu > 0 ? ip->mtu : 0;
  // The array has a fixed size, and unused places are null.
  for (const char* dns : ip->dns) {
    if (!dns) continue;
    const auto server = IpAddress::parse(QString::fromUtf8(dns));
    if (server)
      info.dnsServers.append(server->toString());
    else
      qCInfo(lcSslTunnel) << "ignored a DNS server that is not an address";
  }
  // "addr/len" (the library puts the length into netmask6).
  if (ip->netmask6 || ip->addr6) {
    const auto address6 =
        IpPrefix::parse(QString::fromUtf8(ip->netmask6 ? ip->netmask6 : ip->addr6), true);
    if (address6 && address6->isV6())
      info.addresses6.append(*address6);
    else
      qCInfo(lcSslTunnel) << "ignored an IPv6 address of the tunnel that cannot be read";
  }
  for (const struct oc_split_include* route = ip->split_includes; route; route = route->next) {
    if (!route->route) continue;
    const QString text = QString::fromUtf8(route->route);
    // A colon marks an IPv6 route, as it does not occur in the IPv4 forms that parseRoute() reads.
    if (text.contains(QLatin1Char(':'))) {
      const auto prefix6 = IpPrefix::parse(text, true);
      if (prefix6 && prefix6->isV6()) info.routes6.append(prefix6->network());
      continue;
    }
    const auto prefix = parseRoute(text);
    if (prefix)
      info.routes.append(*prefix);
    else
      qCWarning(lcSslTunnel).noquote() << "ignored an unreadable route from the server:" << text;
  }
  if (ip->domain) {
    // The server's domains come as one string: "corp, lab;test" gives corp, lab and test.
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    info.domains = QString::fromUtf8(ip->domain).split(separators, Qt::SkipEmptyParts);
  }
  // session() sets up DTLS only when this is true.
  offersDtls = dtlsOptions != nullptr;
  return info;
}

QString SslTunnel::Worker::serverText() const {
  return QStringLiteral("%1:%2").arg(server).arg(port);
}

// From the most to the least telling: the reason cut out of a failure line, the last error line,
// then the text for the errno value. The result is expected to be a negative errno.
QString SslTunnel::Worker::cause(int result) const {
  if (!lastCause.isEmpty()) return lastCause;
  if (!lastError.isEmpty()) return lastError;
  return errnoText(-result);
}

// The order of the tests matters. A timeout and a refused certificate both make the library return
// an error of its own, so they are asked about before the result code is looked at. The time is
// printed without needless zeros: 15000 ms as 15, 2500 ms as 2.5.
void SslTunnel::Worker::reportConnectFailure(int result, bool timedOutNow) {
  if (timedOutNow) {
    fail(QStringLiteral("SSL_CONNECT_FAILED"),
         QStringLiteral("Could not connect to %1: timed out after %2 s. Check the server address "
                        "and the network.")
             .arg(serverText(), QString::number(connectTimeoutMs / 1000.0, 'g', 4)));
  } else if (certRefused) {
    fail(QStringLiteral("SSL_CERT_UNTRUSTED"),
         QStringLiteral("The certificate of %1 is not trusted: %2. Check the server name, or "
                        "install the certificate of the authority that issued it.")
             .arg(server, certProblem));
  } else if (result == -EPERM) {
    fail(QStringLiteral("SSL_COOKIE_REJECTED"),
         QStringLiteral("%1 refused the session (it has expired or was already used). Sign in "
                        "again.")
             .arg(serverText()));
  } else if (serviceUnavailable) {
    // ocserv answers 503 to a cookie it cannot read at all.
    fail(QStringLiteral("SSL_COOKIE_REJECTED"),
         QStringLiteral("%1 did not accept the session (it answered that the service is "
                        "unavailable). Sign in again, or try later.")
             .arg(serverText()));
  } else {
    fail(QStringLiteral("SSL_CONNECT_FAILED"),
         QStringLiteral("Could not connect to %1: %2. Check the server address and the network.")
             .arg(serverText(), cause(result)));
  }
}

// A rekey that began and neither finished nor led to a reconnect is named first, even if the code
// is -EPIPE or -EPERM, as those would hide what set off the end. Codes not listed fall through to
// the message about the lost connection.
void SslTunnel::Worker::reportEnd(int result) {
  if (rekeyPending) {
    end(QStringLiteral("SSL_REKEY_FAILED"),
        QStringLiteral("Renewing the session's keys with %1 failed: %2. Connect again.")
            .arg(serverText(), cause(result)));
  } else if (result == -EPIPE) {
    end(QStringLiteral("SSL_SERVER_LOST"),
        QStringLiteral("%1 ended the session. Connect again.").arg(serverText()));
  } else if (result == -EPERM) {
    end(QStringLiteral("SSL_SERVER_LOST"),
        QStringLiteral("%1 no longer accepts the session. Sign in again.").arg(serverText()));
  } else {
    end(QStringLiteral("SSL_SERVER_LOST"),
        QStringLiteral("Lost the connection to %1 and could not get it back within %2 s (%3). "
                       "Connect again.")
            .arg(serverText())
            .arg(reconnectTimeoutS)
            .arg(cause(result)));
  }
}
