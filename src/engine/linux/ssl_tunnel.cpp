#include "engine/linux/ssl_tunnel.h"

#include "engine/host_name.h"
#include "engine/linux/interface_name.h"
#include "engine/linux/ssl_tunnel_worker.h"

#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QPointer>
#include <chrono>
#include <mutex>
#include <thread>

#include <openconnect.h>

Q_LOGGING_CATEGORY(lcSslTunnel, "varrowmede.SslTunnel")

namespace {

// ocserv and most gateways tell clients apart by this agent name; the library appends its version.
constexpr char kUserAgent[] = "Open AnyConnect VPN Agent";
// How long a cancelled library may take to say goodbye to the server before its connection is
// cut.
constexpr int kCancelGraceMs = 2000;

std::once_flag gInitSsl;
int gInitSslResult = 0;

}  // namespace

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
  Worker::wipe(cookie);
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
