// The callbacks libopenconnect makes on an SslTunnel's worker thread: its messages, the
// certificate check against the extra roots, the sockets to the server and the traffic counters.
#include "engine/linux/ssl_tunnel_worker.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/socket.h>
#include <unistd.h>

// Runs on the worker thread. Levels count upwards as messages get chattier, so anything above
// PRG_INFO is dropped before the cost of formatting. Text that does not fit the buffer is cut at
// 1023 characters and still ends in a null byte. progress() then reads state changes out of the
// text as well as logging it.
void SslTunnel::Worker::progressCallback(void* data, int level, const char* format, ...) {
  auto* worker = static_cast<Worker*>(data);
  if (level > PRG_INFO) return;
  char buffer[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  worker->progress(level, buffer);
}

// Returning 0 makes the library go on with the connection, any other value makes it give up. The
// verdict is verifyPeer()'s; the library's reason goes to the log alone.
int SslTunnel::Worker::validateCallback(void* data, const char* reason) {
  auto* worker = static_cast<Worker*>(data);
  QString problem;
  if (worker->verifyPeer(&problem)) {
    qCInfo(lcSslTunnel).noquote() << QStringLiteral(
                                         "the certificate of %1 verified against the extra roots")
                                         .arg(worker->server);
    return 0;
  }
  // Kept for reportConnectFailure(): the library's result code alone would not say that the
  // certificate was the cause, nor what was wrong with it.
  worker->certRefused = true;
  worker->certProblem = problem;
  qCWarning(lcSslTunnel).noquote()
      << QStringLiteral("refused the certificate of %1: %2 (the library said: %3)")
             .arg(worker->server, problem, QString::fromUtf8(reason ? reason : "nothing"));
  return 1;
}

// The library calls this for the sockets it opens to the server, so it runs again on a reconnect.
// It sets the mark and keeps a duplicate of the TCP socket, through which interruptLocked() can
// cut the connection from another thread.
void SslTunnel::Worker::protectSocketCallback(void* data, int fd) {
  auto* worker = static_cast<Worker*>(data);
  // The mark keeps the tunnel's own packets out of the tunnel, whichever way out is current.
  if (worker->mark != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_MARK, &worker->mark, sizeof worker->mark) != 0)
    qCWarning(lcSslTunnel).noquote() << "cannot mark the socket to the server:" << errnoText(errno);
  int type = 0;
  socklen_t size = sizeof type;
  // The DTLS socket is a datagram socket: it is marked above but not duplicated, so socketDup
  // keeps naming the TCP connection.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return;
  // A duplicate, not the number: the library may close its socket and the number be reused.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::lock_guard lock(worker->mutex);
  // The duplicate of the previous connection is given up here, otherwise every reconnect would
  // leave a descriptor open. If the duplication failed, socketDup becomes -1 and interruptLocked()
  // does nothing.
  if (worker->socketDup >= 0) ::close(worker->socketDup);
  worker->socketDup = copy;
  // A cancel that came while the library was between sockets has been read already: again.
  if (worker->stopRequested || (worker->timedOut && !worker->connectDone)) worker->cancelLocked();
}

void SslTunnel::Worker::reconnectedCallback(void* data) {
  auto* worker = static_cast<Worker*>(data);
  // A rekey may be done by reconnecting, so a finished reconnect settles it too. Left set, the
  // flag would hide later stalls and make reportEnd() blame the rekey.
  worker->rekeyPending = false;
  qCInfo(lcSslTunnel) << "reconnected to the server";
  // The exchange pairs recovered() with a stall noted before, either by progress() or by
  // SslTunnel::reconnect(). A reconnect made for a rekey has set no stall and so passes without a
  // signal.
  if (worker->stallReported.exchange(false))
    worker->post([](SslTunnel* tunnel) { emit tunnel->recovered(); });
}

void SslTunnel::Worker::statsCallback(void* data, const struct oc_stats* stats) {
  auto* worker = static_cast<Worker*>(data);
  // Compared before rxBytes is overwritten below: the time moves only when the count did. With 500
  // bytes stored, a report of 500 leaves lastReceived alone and one of 620 sets it to now.
  if (stats->rx_bytes != worker->rxBytes.load()) worker->lastReceived = qint64(std::time(nullptr));
  worker->rxBytes = stats->rx_bytes;
  worker->txBytes = stats->tx_bytes;
  worker->dtls = worker->vpn && openconnect_get_dtls_cipher(worker->vpn) != nullptr;
}

int SslTunnel::Worker::getaddrinfoCallback(void* data, const char* node, const char* service,
                                           const struct addrinfo* hints, struct addrinfo** result) {
  auto* worker = static_cast<Worker*>(data);
  if (worker->connectAddress.isEmpty()) return ::getaddrinfo(node, service, hints, result);
  // The library's name is replaced by the address looked up beforehand. AI_NUMERICHOST rules out a
  // name lookup, and AF_UNSPEC lets the address text decide the family, whatever the library's
  // hints asked for. Without hints, a zeroed structure takes their place.
  struct addrinfo numeric = hints ? *hints : addrinfo{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_flags |= AI_NUMERICHOST;
  return ::getaddrinfo(worker->connectAddress.constData(), service, &numeric, result);
}

// The flags are updated first and the line is filtered for the log afterwards, so a line that must
// not be logged can still report a stall or a rekey.
void SslTunnel::Worker::progress(int level, const char* text) {
  QString line = QString::fromUtf8(text).trimmed();
  // The worker thread runs in the C locale, so the library's own words can be recognised.
  if (line.startsWith(QLatin1String("VPN service unavailable"))) serviceUnavailable = true;
  if (line.startsWith(QLatin1String("CSTP rekey due"))) rekeyPending = true;
  if (line.startsWith(QLatin1String("Renegotiated SSL"))) rekeyPending = false;
  // The library is getting a lost connection back (a rekey reconnects on purpose).
  for (const char* lost : {"CSTP Dead Peer Detection detected dead peer", "Read error on SSL",
                           "SSL read error", "Failed to reconnect to host"}) {
    // Counts only in a running tunnel that is neither rekeying nor being cancelled. stallReported
    // stays set until reconnectedCallback() clears it, so a dead-peer line followed by several
    // failed attempts gives one stalled().
    if (established && !stallReported && !rekeyPending && !cancelling &&
        line.startsWith(QLatin1String(lost))) {
      stallReported = true;
      post([](SslTunnel* tunnel) { emit tunnel->stalled(); });
    }
  }
  // Tested on the whole line, before it is shortened: a cookie cut in half by the limit would no
  // longer match. A line dropped here does not reach lastError or lastCause either, which end up
  // in messages to the user.
  if (level > PRG_INFO || line.isEmpty() || mentionsSecret(line)) return;
  if (line.size() > 300) line = line.left(300) + QStringLiteral("...");
  for (const char* failure :
       {"Failed to connect to ", "Failed to reconnect to ", "SSL connection failure: "}) {
    // Keeps what follows the last colon and space: "Failed to connect to host: Connection
    // refused." gives "Connection refused", without the full stop because the message built around
    // it adds its own punctuation.
    const qsizetype colon = line.lastIndexOf(QLatin1String(": "));
    if (line.startsWith(QLatin1String(failure)) && colon > 0) {
      lastCause = line.mid(colon + 2);
      while (lastCause.endsWith(QLatin1Char('.'))) lastCause.chop(1);
    }
  }
  if (level == PRG_ERR) {
    lastError = line;
    // Errors are expected once a cancel is under way, so they are logged as information then.
    if (cancelling)
      qCInfo(lcSslTunnel).noquote() << line;
    else
      qCWarning(lcSslTunnel).noquote() << line;
  } else {
    qCInfo(lcSslTunnel).noquote() << line;
  }
}

bool SslTunnel::Worker::mentionsSecret(const QString& line) const {
  for (const char* word : {"cookie", "webvpn", "secret", "password", "passwd"}) {
    if (line.contains(QLatin1String(word), Qt::CaseInsensitive)) return true;
  }
  // A cookie value under four bytes is not searched for, as it would match ordinary text by
  // chance.
  return cookieValue.size() >= 4 && line.toUtf8().contains(cookieValue);
}

// Builds the server's chain, a trust list of system and extra roots, and checks one against the
// other, including name and purpose. On false, problem holds a text for the user. The GnuTLS
// objects are freed on each way out.
bool SslTunnel::Worker::verifyPeer(QString* problem) {
  struct oc_cert* chain = nullptr;
  const int count = openconnect_get_peer_cert_chain(vpn, &chain);
  if (count <= 0 || !chain) {
    *problem = QStringLiteral("the server sent no certificate");
    return false;
  }
  std::vector<gnutls_x509_crt_t> certificates;
  bool readable = true;
  // One unreadable certificate refuses the whole chain. Those already imported sit in the vector
  // and are freed by freeCertificates(); the failing one is freed on the spot.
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
  // The imported certificates do not refer to the library's DER bytes, so its chain can go before
  // the check.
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
  // Not fatal: the extra roots may be enough on their own, and with no matching root the check
  // below fails.
  if (gnutls_x509_trust_list_add_system_trust(trust, 0, 0) < 0)
    qCWarning(lcSslTunnel) << "the system's root certificates could not be loaded";
  std::vector<gnutls_x509_crt_t> roots;
  for (const QSslCertificate& root : extraRoots) {
    const QByteArray der = root.toDer();
    gnutls_x509_crt_t certificate = nullptr;
    // A null QSslCertificate has an empty DER form and is passed over.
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
  // The host name must match the certificate, and the certificate must allow use by a TLS server.
  // A size of 0 tells GnuTLS that the data ends in a null byte. The name bytes have to outlive the
  // verify call, hence the host variable.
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
  // A negative result means that the check could not be carried out. A check that ran and refused
  // the chain returns success and sets bits in status, so both have to be looked at.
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
      // "The certificate is NOT trusted. The certificate issuer is unknown." becomes "The
      // certificate issuer is unknown". The general sentence goes because the user's message says
      // it already; when it stands alone it stays, since the loop above has taken its full stop.
      problem->remove(QStringLiteral("The certificate is NOT trusted. "));
    } else {
      *problem = QStringLiteral("verification status %1").arg(status);
    }
    return false;
  }
  return true;
}
