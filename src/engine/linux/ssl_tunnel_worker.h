#pragma once

#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <netdb.h>
#include <openconnect.h>

#include "engine/linux/ssl_tunnel.h"

// The inside of an SslTunnel, internal to it: the state its worker thread, the library's
// callbacks on that thread, the connect watchdog and the object's own thread share. The object's
// side is in ssl_tunnel.cpp, the worker thread's session in ssl_tunnel_worker.cpp, the library's
// callbacks (and the certificate check) in ssl_tunnel_callbacks.cpp.

Q_DECLARE_LOGGING_CATEGORY(lcSslTunnel)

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

  ~Worker();

  static void wipe(QByteArray& bytes);
  static QString errnoText(int error);

  // Under mutex: they write to the command pipe or shut the library's socket down.
  void cancelLocked();
  void requestLocked(char command);
  // The library does not watch the command pipe everywhere (GnuTLS waits for a silent server's
  // handshake on its own): ending the connection underneath makes any wait return.
  void interruptLocked();
  // Cancels, and interrupts when the library has not given up after the grace period.
  void cancelAndWait(std::unique_lock<std::mutex>& lock, const bool& done, int graceMs);

  // Queues a signal to the object's thread; stop() silences whatever has not been delivered yet.
  void post(std::function<void(SslTunnel*)> emitter);
  // Both are reported when the connection and the tun device are gone.
  void fail(const QString& code, const QString& message);
  void end(const QString& code, const QString& message);

  // The worker thread: connect, set the tunnel up, run the library's main loop, clean up.
  void run();
  void session();
  // A new tun device of that name (not an existing one: that would be someone else's).
  bool openTun(QString* problem);
  // What the server pushed, copied: the library's pointers do not stay valid once the main loop
  // runs.
  std::optional<IpInfo> copyIpInfo(QString* problem);
  QString serverText() const;
  QString cause(int result) const;
  void reportConnectFailure(int result, bool timedOutNow);
  void reportEnd(int result);

  // The library's callbacks, on the worker thread; data is the worker.
  [[gnu::format(printf, 3, 4)]] static void progressCallback(void* data, int level,
                                                             const char* format, ...);
  static int validateCallback(void* data, const char* reason);
  static void protectSocketCallback(void* data, int fd);
  static void reconnectedCallback(void* data);
  static void statsCallback(void* data, const struct oc_stats* stats);
  // The server's name, looked up by the engine already: the library connects to that address.
  static int getaddrinfoCallback(void* data, const char* node, const char* service,
                                 const struct addrinfo* hints, struct addrinfo** result);
  void progress(int level, const char* text);
  bool mentionsSecret(const QString& line) const;
  // The server's chain against the system's roots and the extra ones, for the server's name and
  // TLS server use. Only valid inside the library's validate callback.
  bool verifyPeer(QString* problem);
};
