#include "engine/linux/ssl_tunnel.h"

#include "engine/host_name.h"
#include "engine/linux/interface_name.h"

#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <linux/if_tun.h>
#include <locale.h>
#include <net/if.h>
#include <netdb.h>
#include <openconnect.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSslTunnel, "varrowmede.SslTunnel")

namespace {

// How often the library tries to get a lost CSTP connection back (within the settings' window).
constexpr int kReconnectIntervalS = 5;
// How often the library retries DTLS when the server offers it but UDP does not get through.
constexpr int kDtlsAttemptPeriodS = 60;
// ocserv and most gateways tell clients apart by this agent name; the library appends its version.
constexpr char kUserAgent[] = "Open AnyConnect VPN Agent";
// How long a cancelled library may take to say goodbye to the server before its connection is
// cut.
constexpr int kCancelGraceMs = 2000;

void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) std::memset(bytes.data(), 0, size_t(bytes.size()));
  bytes.clear();
}

QString errnoText(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

// "255.255.255.0" as 24; none for a mask with holes or anything else.
std::optional<int> netmaskLength(const QString& text) {
  const auto mask = parseIpv4(text);
  if (!mask) return std::nullopt;
  int length = 0;
  while (length < 32 && (*mask & (0x80000000u >> length)) != 0) ++length;
  const quint32 expected = length == 0 ? 0 : ~quint32(0) << (32 - length);
  if (*mask != expected) return std::nullopt;
  return length;
}

// A split route as the server sends it: "a.b.c.d/255.255.255.0" (or, from some, "a.b.c.d/24").
std::optional<Ipv4Prefix> parseRoute(const QString& text) {
  const qsizetype slash = text.indexOf(QLatin1Char('/'));
  if (slash < 0) return Ipv4Prefix::parse(text, true);
  const QString mask = text.mid(slash + 1);
  if (!mask.contains(QLatin1Char('.'))) return Ipv4Prefix::parse(text);
  const auto address = parseIpv4(text.left(slash));
  const auto length = netmaskLength(mask);
  if (!address || !length) return std::nullopt;
  return Ipv4Prefix{*address, *length}.network();
}

std::once_flag gInitSsl;
int gInitSslResult = 0;

}  // namespace

struct SslTunnel::Worker {
  // Set before the threads start and only read afterwards.
  SslTunnel* owner = nullptr;
  QString server;
  quint16 port = 443;
  QString interfaceName;
  QList<QSslCertificate> extraRoots;
  int connectTimeoutMs = 15000;
  int reconnectTimeoutS = 30;
  int deadPeerSeconds = 0;
  QByteArray connectAddress;  // numeric; empty: the library looks the name up
  quint32 mark = 0;
  QByteArray cookieValue;  // kept only to keep it out of log lines; wiped with the worker
  struct openconnect_info* vpn = nullptr;
  // Set by stop() on the object's thread: results already queued are then dropped there.
  std::shared_ptr<std::atomic<bool>> silenced = std::make_shared<std::atomic<bool>>(false);
  // Cancelled on purpose: the library's complaints about it are no warnings.
  std::atomic<bool> cancelling{false};

  // The worker thread's own (the library calls back on the thread that called it).
  QString lastError;
  QString lastCause;  // the system's or TLS's words on the last failed attempt
  QString certProblem;
  bool certRefused = false;
  bool serviceUnavailable = false;
  bool rekeyPending = false;
  bool offersDtls = false;
  bool established = false;
  // Set by reconnect() on the object's thread too: the reconnect it forces ends in recovered().
  std::atomic<bool> stallReported{false};

  // Written by the library's thread (stats callback), read by the object's.
  std::atomic<quint64> rxBytes{0};
  std::atomic<quint64> txBytes{0};
  std::atomic<qint64> lastReceived{0};
  std::atomic<bool> dtls{false};

  // Shared by the worker, the watchdog and stop().
  std::mutex mutex;
  std::condition_variable changed;
  int cmdFd = -1;      // the command pipe's write end; -1 once the library is freed
  int socketDup = -1;  // our own handle on the library's current TCP socket
  bool stopRequested = false;
  bool connectDone = false;
  bool timedOut = false;
  bool finished = false;

  // Ours to close: given through openconnect_setup_tun_fd(), the library only detaches from it.
  int tunFd = -1;
  // The failure or end to report once everything is closed.
  std::function<void(SslTunnel*)> outcome;

  std::thread thread;
  std::thread watchdog;

  ~Worker() {
    if (vpn) openconnect_vpninfo_free(vpn);
    if (tunFd >= 0) ::close(tunFd);
    if (socketDup >= 0) ::close(socketDup);
    wipe(cookieValue);
  }

  void cancelLocked() {
    cancelling = true;
    if (cmdFd < 0) return;
    const char command = OC_CMD_CANCEL;
    [[maybe_unused]] const ssize_t written = ::write(cmdFd, &command, 1);
  }
  // The library does not watch the command pipe everywhere (GnuTLS waits for a silent server's
  // handshake on its own): ending the connection underneath makes any wait return.
  void interruptLocked() {
    if (socketDup >= 0) ::shutdown(socketDup, SHUT_RDWR);
  }
  // Cancels, and interrupts when the library has not given up after the grace period.
  void cancelAndWait(std::unique_lock<std::mutex>& lock, const bool& done, int graceMs) {
    cancelLocked();
    if (!changed.wait_for(lock, std::chrono::milliseconds(graceMs), [&done] { return done; }))
      interruptLocked();
  }

  // Queues a signal to the object's thread; stop() silences whatever has not been delivered yet.
  void post(std::function<void(SslTunnel*)> emitter) {
    SslTunnel* target = owner;
    auto gate = silenced;
    QMetaObject::invokeMethod(
        target,
        [target, gate, emitter = std::move(emitter)] {
          if (!gate->load()) emitter(target);
        },
        Qt::QueuedConnection);
  }
  // Both are reported when the connection and the tun device are gone.
  void fail(const QString& code, const QString& message) {
    qCWarning(lcSslTunnel).noquote() << code << message;
    outcome = [code, message](SslTunnel* tunnel) { emit tunnel->failed(code, message); };
  }
  void end(const QString& code, const QString& message) {
    qCWarning(lcSslTunnel).noquote() << code << message;
    outcome = [code, message](SslTunnel* tunnel) { emit tunnel->ended(code, message); };
  }

  bool mentionsSecret(const QString& line) const {
    for (const char* word : {"cookie", "webvpn", "secret", "password", "passwd"}) {
      if (line.contains(QLatin1String(word), Qt::CaseInsensitive)) return true;
    }
    return cookieValue.size() >= 4 && line.toUtf8().contains(cookieValue);
  }

  void progress(int level, const char* text) {
    QString line = QString::fromUtf8(text).trimmed();
    // The worker thread runs in the C locale, so the library's own words can be recognised.
    if (line.startsWith(QLatin1String("VPN service unavailable"))) serviceUnavailable = true;
    if (line.startsWith(QLatin1String("CSTP rekey due"))) rekeyPending = true;
    if (line.startsWith(QLatin1String("Renegotiated SSL"))) rekeyPending = false;
    // The library is getting a lost connection back (a rekey reconnects on purpose).
    for (const char* lost : {"CSTP Dead Peer Detection detected dead peer", "Read error on SSL",
                             "SSL read error", "Failed to reconnect to host"}) {
      if (established && !stallReported && !rekeyPending && !cancelling &&
          line.startsWith(QLatin1String(lost))) {
        stallReported = true;
        post([](SslTunnel* tunnel) { emit tunnel->stalled(); });
      }
    }
    if (level > PRG_INFO || line.isEmpty() || mentionsSecret(line)) return;
    if (line.size() > 300) line = line.left(300) + QStringLiteral("...");
    for (const char* failure :
         {"Failed to connect to ", "Failed to reconnect to ", "SSL connection failure: "}) {
      const qsizetype colon = line.lastIndexOf(QLatin1String(": "));
      if (line.startsWith(QLatin1String(failure)) && colon > 0) {
        lastCause = line.mid(colon + 2);
        while (lastCause.endsWith(QLatin1Char('.'))) lastCause.chop(1);
      }
    }
    if (level == PRG_ERR) {
      lastError = line;
      if (cancelling)
        qCInfo(lcSslTunnel).noquote() << line;
      else
        qCWarning(lcSslTunnel).noquote() << line;
    } else {
      qCInfo(lcSslTunnel).noquote() << line;
    }
  }

  [[gnu::format(printf, 3, 4)]] static void progressCallback(void* data, int level,
                                                             const char* format, ...) {
    auto* worker = static_cast<Worker*>(data);
    if (level > PRG_INFO) return;
    char buffer[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    worker->progress(level, buffer);
  }

  static int validateCallback(void* data, const char* reason) {
    auto* worker = static_cast<Worker*>(data);
    QString problem;
    if (worker->verifyPeer(&problem)) {
      qCInfo(lcSslTunnel).noquote()
          << QStringLiteral("the certificate of %1 verified against the extra roots")
                 .arg(worker->server);
      return 0;
    }
    worker->certRefused = true;
    worker->certProblem = problem;
    qCWarning(lcSslTunnel).noquote()
        << QStringLiteral("refused the certificate of %1: %2 (the library said: %3)")
               .arg(worker->server, problem, QString::fromUtf8(reason ? reason : "nothing"));
    return 1;
  }

  static void protectSocketCallback(void* data, int fd) {
    auto* worker = static_cast<Worker*>(data);
    // The mark keeps the tunnel's own packets out of the tunnel, whichever way out is current.
    if (worker->mark != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &worker->mark, sizeof worker->mark) != 0)
      qCWarning(lcSslTunnel).noquote()
          << "cannot mark the socket to the server:" << errnoText(errno);
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return;
    // A duplicate, not the number: the library may close its socket and the number be reused.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::lock_guard lock(worker->mutex);
    if (worker->socketDup >= 0) ::close(worker->socketDup);
    worker->socketDup = copy;
    // A cancel that came while the library was between sockets has been read already: again.
    if (worker->stopRequested || (worker->timedOut && !worker->connectDone)) worker->cancelLocked();
  }

  static void reconnectedCallback(void* data) {
    auto* worker = static_cast<Worker*>(data);
    worker->rekeyPending = false;
    qCInfo(lcSslTunnel) << "reconnected to the server";
    if (worker->stallReported.exchange(false))
      worker->post([](SslTunnel* tunnel) { emit tunnel->recovered(); });
  }

  static void statsCallback(void* data, const struct oc_stats* stats) {
    auto* worker = static_cast<Worker*>(data);
    if (stats->rx_bytes != worker->rxBytes.load())
      worker->lastReceived = qint64(std::time(nullptr));
    worker->rxBytes = stats->rx_bytes;
    worker->txBytes = stats->tx_bytes;
    worker->dtls = worker->vpn && openconnect_get_dtls_cipher(worker->vpn) != nullptr;
  }

  // The server's name, looked up by the engine already: the library connects to that address.
  static int getaddrinfoCallback(void* data, const char* node, const char* service,
                                 const struct addrinfo* hints, struct addrinfo** result) {
    auto* worker = static_cast<Worker*>(data);
    if (worker->connectAddress.isEmpty()) return ::getaddrinfo(node, service, hints, result);
    struct addrinfo numeric = hints ? *hints : addrinfo{};
    numeric.ai_family = AF_UNSPEC;
    numeric.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo(worker->connectAddress.constData(), service, &numeric, result);
  }

  void requestLocked(char command) {
    if (cmdFd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(cmdFd, &command, 1);
  }

  // The server's chain against the system's roots and the extra ones, for the server's name and
  // TLS server use. Only valid inside the library's validate callback.
  bool verifyPeer(QString* problem) {
    struct oc_cert* chain = nullptr;
    const int count = openconnect_get_peer_cert_chain(vpn, &chain);
    if (count <= 0 || !chain) {
      *problem = QStringLiteral("the server sent no certificate");
      return false;
    }
    std::vector<gnutls_x509_crt_t> certificates;
    bool readable = true;
    for (int i = 0; i < count && readable; ++i) {
      gnutls_x509_crt_t certificate = nullptr;
      if (gnutls_x509_crt_init(&certificate) < 0) {
        readable = false;
        break;
      }
      const gnutls_datum_t der{chain[i].der_data, unsigned(chain[i].der_len)};
      if (gnutls_x509_crt_import(certificate, &der, GNUTLS_X509_FMT_DER) < 0) {
        gnutls_x509_crt_deinit(certificate);
        readable = false;
        break;
      }
      certificates.push_back(certificate);
    }
    openconnect_free_peer_cert_chain(vpn, chain);
    const auto freeCertificates = [&certificates] {
      for (gnutls_x509_crt_t certificate : certificates) gnutls_x509_crt_deinit(certificate);
    };
    if (!readable) {
      freeCertificates();
      *problem = QStringLiteral("the server's certificate chain could not be read");
      return false;
    }

    gnutls_x509_trust_list_t trust = nullptr;
    if (gnutls_x509_trust_list_init(&trust, 0) < 0) {
      freeCertificates();
      *problem = QStringLiteral("could not set up the certificate check");
      return false;
    }
    if (gnutls_x509_trust_list_add_system_trust(trust, 0, 0) < 0)
      qCWarning(lcSslTunnel) << "the system's root certificates could not be loaded";
    std::vector<gnutls_x509_crt_t> roots;
    for (const QSslCertificate& root : extraRoots) {
      const QByteArray der = root.toDer();
      gnutls_x509_crt_t certificate = nullptr;
      if (der.isEmpty() || gnutls_x509_crt_init(&certificate) < 0) continue;
      const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                                 unsigned(der.size())};
      if (gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER) < 0) {
        gnutls_x509_crt_deinit(certificate);
        qCWarning(lcSslTunnel) << "skipped an extra root certificate that could not be read";
        continue;
      }
      roots.push_back(certificate);
    }
    // The list owns the roots from here on and frees them with itself.
    if (!roots.empty() &&
        gnutls_x509_trust_list_add_cas(trust, roots.data(), unsigned(roots.size()), 0) < 0) {
      for (gnutls_x509_crt_t certificate : roots) gnutls_x509_crt_deinit(certificate);
      qCWarning(lcSslTunnel) << "the extra root certificates could not be used";
    }

    QByteArray host = server.toUtf8();
    gnutls_typed_vdata_st checks[2] = {
        {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(host.data()), 0},
        {GNUTLS_DT_KEY_PURPOSE_OID,
         reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0},
    };
    unsigned status = 0;
    const int result = gnutls_x509_trust_list_verify_crt2(
        trust, certificates.data(), unsigned(certificates.size()), checks, 2, 0, &status, nullptr);
    gnutls_x509_trust_list_deinit(trust, 1);
    freeCertificates();
    if (result < 0) {
      *problem = QString::fromUtf8(gnutls_strerror(result));
      return false;
    }
    if (status != 0) {
      gnutls_datum_t text{nullptr, 0};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        *problem =
            QString::fromUtf8(reinterpret_cast<const char*>(text.data), int(text.size)).trimmed();
        gnutls_free(text.data);
        while (problem->endsWith(QLatin1Char('.'))) problem->chop(1);
        problem->remove(QStringLiteral("The certificate is NOT trusted. "));
      } else {
        *problem = QStringLiteral("verification status %1").arg(status);
      }
      return false;
    }
    return true;
  }

  // What the server pushed, copied: the library's pointers do not stay valid once the main loop
  // runs.
  std::optional<IpInfo> copyIpInfo(QString* problem) {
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
      static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
      info.domains = QString::fromUtf8(ip->domain).split(separators, Qt::SkipEmptyParts);
    }
    offersDtls = dtlsOptions != nullptr;
    return info;
  }

  QString serverText() const { return QStringLiteral("%1:%2").arg(server).arg(port); }

  QString cause(int result) const {
    if (!lastCause.isEmpty()) return lastCause;
    if (!lastError.isEmpty()) return lastError;
    return errnoText(-result);
  }

  void reportConnectFailure(int result, bool timedOutNow) {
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

  void reportEnd(int result) {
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

  void run() {
    // The library's messages untranslated, whatever the process's locale: some are recognised.
    const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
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
    vpn = nullptr;
    // The device goes away with its last file.
    if (tunFd >= 0) ::close(tunFd);
    tunFd = -1;
    {
      std::lock_guard lock(mutex);
      if (socketDup >= 0) ::close(socketDup);
      socketDup = -1;
      finished = true;
    }
    changed.notify_all();
    if (outcome) post(std::move(outcome));
    // Also after stop() silenced the rest: close() waits for it.
    SslTunnel* target = owner;
    QMetaObject::invokeMethod(
        target, [target] { emit target->workerFinished(); }, Qt::QueuedConnection);
    if (cLocale) {
      ::uselocale(LC_GLOBAL_LOCALE);
      ::freelocale(cLocale);
    }
  }

  // A new tun device of that name (not an existing one: that would be someone else's).
  bool openTun(QString* problem) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      *problem = QStringLiteral("/dev/net/tun: %1").arg(errnoText(errno));
      return false;
    }
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
    const QByteArray name = interfaceName.toUtf8();
    std::memcpy(request.ifr_name, name.constData(),
                size_t(qMin<qsizetype>(name.size(), IFNAMSIZ - 1)));
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
      const int error = errno;
      ::close(fd);
      *problem = error == EBUSY ? QStringLiteral("an interface of that name exists already")
                                : errnoText(error);
      return false;
    }
    tunFd = fd;
    return true;
  }

  void session() {
    const int result = openconnect_make_cstp_connection(vpn);
    bool timedOutNow = false;
    bool stopping = false;
    {
      std::lock_guard lock(mutex);
      connectDone = true;
      timedOutNow = timedOut;
      stopping = stopRequested;
    }
    changed.notify_all();
    if (stopping) return;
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
    const int tun = openconnect_setup_tun_fd(vpn, tunFd);
    if (tun != 0) {
      fail(QStringLiteral("SSL_SETUP_FAILED"),
           QStringLiteral("The tun device %1 could not be used (%2).")
               .arg(interfaceName, errnoText(-tun)));
      return;
    }
    if (offersDtls && openconnect_setup_dtls(vpn, kDtlsAttemptPeriodS) != 0)
      qCInfo(lcSslTunnel) << "DTLS is not available; the tunnel stays on TLS";

    const IpInfo& pushed = *info;
    qCInfo(lcSslTunnel).noquote() << "tunnel" << interfaceName << "up with"
                                  << pushed.address.toString();
    established = true;
    lastReceived = qint64(std::time(nullptr));
    post([pushed](SslTunnel* tunnel) { emit tunnel->established(pushed); });

    lastError.clear();
    lastCause.clear();
    const int end =
        openconnect_mainloop(vpn, reconnectTimeoutS, qMin(kReconnectIntervalS, reconnectTimeoutS));
    {
      std::lock_guard lock(mutex);
      stopping = stopRequested;
    }
    if (stopping && end == -EINTR) {
      qCInfo(lcSslTunnel).noquote() << "tunnel" << interfaceName << "closed";
      return;
    }
    if (stopping) return;
    reportEnd(end);
  }
};

SslTunnel::SslTunnel(QObject* parent) : QObject(parent) {
  qRegisterMetaType<SslTunnel::IpInfo>();
}

SslTunnel::~SslTunnel() {
  stop();
}

void SslTunnel::start(const Settings& settings) {
  stop();
  auto worker = std::make_unique<Worker>();
  worker->owner = this;
  worker->server = settings.server;
  worker->port = settings.port;
  worker->interfaceName = settings.interfaceName;
  worker->extraRoots = settings.extraRoots;
  worker->connectTimeoutMs = qMax(1, settings.connectTimeoutMs);
  worker->reconnectTimeoutS = qMax(1, settings.reconnectTimeoutS);
  worker->deadPeerSeconds = qMax(0, settings.deadPeerSeconds);
  worker->connectAddress = settings.address.toLatin1();
  worker->mark = settings.mark;
  worker->cookieValue = settings.cookie.toUtf8();

  const auto setupFailed = [&worker](const QString& code, const QString& message) {
    worker->fail(code, message);
    worker->post(std::move(worker->outcome));
  };
  // The host part of the URL the library gets: nothing that could change what the URL means.
  if (!validHostName(settings.server) || settings.port == 0) {
    setupFailed(QStringLiteral("SSL_SETUP_FAILED"),
                QStringLiteral("\"%1\" port %2 is not a usable server address.")
                    .arg(settings.server)
                    .arg(settings.port));
    _worker = std::move(worker);
    return;
  }
  if (!validTunnelInterfaceName(settings.interfaceName)) {
    setupFailed(
        QStringLiteral("SSL_SETUP_FAILED"),
        QStringLiteral("\"%1\" is not a valid interface name.").arg(settings.interfaceName));
    _worker = std::move(worker);
    return;
  }
  if (worker->cookieValue.isEmpty()) {
    setupFailed(QStringLiteral("SSL_COOKIE_REJECTED"),
                QStringLiteral("There is no session for %1. Sign in again.").arg(settings.server));
    _worker = std::move(worker);
    return;
  }

  std::call_once(gInitSsl, [] { gInitSslResult = openconnect_init_ssl(); });
  if (gInitSslResult != 0) {
    setupFailed(QStringLiteral("SSL_SETUP_FAILED"),
                QStringLiteral("The TLS library could not be initialised."));
    _worker = std::move(worker);
    return;
  }
  Worker* raw = worker.get();
  raw->vpn = openconnect_vpninfo_new(kUserAgent, &Worker::validateCallback, nullptr, nullptr,
                                     &Worker::progressCallback, raw);
  if (!raw->vpn) {
    setupFailed(QStringLiteral("SSL_SETUP_FAILED"),
                QStringLiteral("The SSL-VPN library could not be set up."));
    _worker = std::move(worker);
    return;
  }
  openconnect_set_loglevel(raw->vpn, PRG_INFO);
  openconnect_set_reconnected_handler(raw->vpn, &Worker::reconnectedCallback);
  openconnect_set_protect_socket_handler(raw->vpn, &Worker::protectSocketCallback);
  openconnect_set_stats_handler(raw->vpn, &Worker::statsCallback);
  openconnect_override_getaddrinfo(raw->vpn, &Worker::getaddrinfoCallback);
  // Before the connect: the server's interval counts only when it is shorter.
  if (raw->deadPeerSeconds > 0) openconnect_set_dpd(raw->vpn, raw->deadPeerSeconds);
  const QByteArray url =
      QStringLiteral("https://%1:%2/").arg(settings.server).arg(settings.port).toUtf8();
  QByteArray cookie = QByteArrayLiteral("webvpn=") + raw->cookieValue;
  const bool ready = openconnect_parse_url(raw->vpn, url.constData()) == 0 &&
                     openconnect_set_cookie(raw->vpn, cookie.constData()) == 0;
  wipe(cookie);
  // Before the thread starts, so that stop() can always cancel.
  raw->cmdFd = ready ? openconnect_setup_cmd_pipe(raw->vpn) : -1;
  if (!ready || raw->cmdFd < 0) {
    setupFailed(
        QStringLiteral("SSL_SETUP_FAILED"),
        QStringLiteral("The SSL-VPN library could not be set up for %1.").arg(raw->serverText()));
    _worker = std::move(worker);
    return;
  }

  raw->thread = std::thread([raw] { raw->run(); });
  // Bounds the connect phase: cancelling makes the library give up wherever it waits.
  raw->watchdog = std::thread([raw] {
    std::unique_lock lock(raw->mutex);
    const bool settled =
        raw->changed.wait_for(lock, std::chrono::milliseconds(raw->connectTimeoutMs),
                              [raw] { return raw->connectDone || raw->stopRequested; });
    if (!settled) {
      raw->timedOut = true;
      raw->cancelAndWait(lock, raw->connectDone, 0);  // no session yet to say goodbye to
    }
  });
  _worker = std::move(worker);
}

void SslTunnel::stop() {
  if (!_worker) return;
  Worker* worker = _worker.get();
  worker->silenced->store(true);
  if (!worker->thread.joinable()) {
    _worker.reset();  // start() failed before anything ran
    return;
  }
  {
    std::unique_lock lock(worker->mutex);
    worker->stopRequested = true;
    worker->changed.notify_all();  // the watchdog's work is done
    // Connected, the library says goodbye to the server first; connecting, there is no session.
    worker->cancelAndWait(lock, worker->finished, worker->connectDone ? kCancelGraceMs : 0);
  }
  if (worker->thread.joinable()) worker->thread.join();
  if (worker->watchdog.joinable()) worker->watchdog.join();
  _worker.reset();
}

QCoro::Task<void> SslTunnel::close() {
  QPointer<SslTunnel> self(this);
  if (!_worker) co_return;
  Worker* worker = _worker.get();
  worker->silenced->store(true);
  if (!worker->thread.joinable()) {
    _worker.reset();
    co_return;
  }
  bool connected = false;
  {
    std::lock_guard lock(worker->mutex);
    worker->stopRequested = true;
    connected = worker->connectDone;
    worker->cancelLocked();
  }
  worker->changed.notify_all();
  // Connected, the library says goodbye to the server first; then its connection is cut.
  bool finished = false;
  {
    std::lock_guard lock(worker->mutex);
    finished = worker->finished;
  }
  if (!finished) {
    co_await qCoro(this, &SslTunnel::workerFinished,
                   std::chrono::milliseconds(connected ? kCancelGraceMs : 0));
    if (!self) co_return;
    {
      std::lock_guard lock(worker->mutex);
      finished = worker->finished;
      if (!finished) worker->interruptLocked();
    }
    if (!finished) {
      co_await qCoro(this, &SslTunnel::workerFinished, std::chrono::milliseconds(kCancelGraceMs));
      if (!self) co_return;
    }
  }
  // The thread has ended (or is about to, with nothing left to wait for): joining is quick.
  stop();
}

void SslTunnel::reconnect() {
  if (!_worker) return;
  std::lock_guard lock(_worker->mutex);
  if (!_worker->connectDone || _worker->stopRequested) return;
  _worker->stallReported = true;
  _worker->interruptLocked();
}

SslTunnel::Counters SslTunnel::counters() {
  Counters counters;
  if (!_worker) return counters;
  Worker* worker = _worker.get();
  counters.rxBytes = worker->rxBytes;
  counters.txBytes = worker->txBytes;
  counters.lastReceived = worker->lastReceived;
  counters.dtls = worker->dtls;
  std::lock_guard lock(worker->mutex);
  if (worker->connectDone && !worker->stopRequested) worker->requestLocked(OC_CMD_STATS);
  return counters;
}
