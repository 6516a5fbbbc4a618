#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <memory>

#include "engine/ip_prefix.h"
#include "engine/linux/ipv4.h"

// An SSL-VPN tunnel (the AnyConnect-compatible CSTP protocol, DTLS when the server offers it)
// through libopenconnect, opened with the session cookie of the gateway's web sign-in. The
// library's main loop runs on a thread of its own; results come back as queued signals on the
// object's thread. The tun device is created but not configured: the engine sets the address,
// MTU, routes and DNS from what established() reports.
class SslTunnel : public QObject {
  Q_OBJECT

 public:
  struct Settings {
    QString server;  // host name or IPv4 address, as the gateway sign-in used it
    quint16 port = 443;
    QString cookie;                     // the "webvpn" cookie's value alone (never logged)
    QString interfaceName;              // the tun device to create
    QList<QSslCertificate> extraRoots;  // trusted besides the system's roots
    int connectTimeoutMs = 15000;
    // How long the library tries to get a lost connection back before the tunnel ends.
    int reconnectTimeoutS = 30;
    // Where to connect: the server's address, looked up already, so that routing, the firewall
    // mark and the library all use the same one (the name stays for the certificate check and the
    // TLS server name). Empty: the library looks the name up itself.
    QString address;
    // On every socket to the server (TLS and DTLS); 0: none.
    quint32 mark = 0;
    // Dead-peer detection at least this often, in seconds (0: as the server says); a server that
    // does not answer for twice that long counts as lost and the library reconnects.
    int deadPeerSeconds = 0;
  };

  // Traffic so far, as the library counts it.
  struct Counters {
    quint64 rxBytes = 0;
    quint64 txBytes = 0;
    qint64 lastReceived = 0;  // seconds since the epoch when bytes last came in; 0: never
    bool dtls = false;        // the tunnel runs over DTLS
  };

  // What the server pushed for the tunnel.
  struct IpInfo {
    Ipv4Prefix address;        // the tunnel address with its prefix (netmask as a length)
    int mtu = 0;               // 0 when the server named none
    QStringList dnsServers;    // address texts, IPv4 and IPv6
    QList<Ipv4Prefix> routes;  // split-include routes (empty: the server wants all traffic)
    QStringList domains;       // search domains
    // IPv6, when the server gives the tunnel an IPv6 address: it, and the server's IPv6 routes.
    QList<IpPrefix> addresses6;
    QList<IpPrefix> routes6;
  };

  explicit SslTunnel(QObject* parent = nullptr);
  // Stops the tunnel (as stop()) and waits for the thread.
  ~SslTunnel() override;

  // Starts connecting on the worker thread; exactly one of established() or failed() follows,
  // and after established() at most one ended().
  void start(const Settings& settings);
  // Says goodbye to the server and ends the main loop; no signal follows. Safe to call at any
  // time, also twice. Blocks up to a few seconds: close() is the same without blocking.
  void stop();
  QCoro::Task<void> close();
  // Makes the library connect again now (the machine's way out changed); stalled() and
  // recovered() follow.
  void reconnect();
  // What the library counted at its last report; asks for the next one (a few milliseconds later).
  Counters counters();

 signals:
  // The CSTP channel is up and the tun device exists.
  void established(const SslTunnel::IpInfo& info);
  // The attempt failed. Codes: "SSL_COOKIE_REJECTED" (the server refused the cookie),
  // "SSL_CERT_UNTRUSTED" (the server's certificate did not verify against the system's and the
  // extra roots, or its name did not match), "SSL_CONNECT_FAILED" (unreachable, timed out),
  // "SSL_SETUP_FAILED" (the tun device or the library failed). The message says what a user can
  // do; it never holds the cookie.
  void failed(const QString& code, const QString& message);
  // The tunnel ended without stop(): "SSL_SERVER_LOST" (the server went away or dropped the
  // session) or "SSL_REKEY_FAILED".
  void ended(const QString& code, const QString& message);
  // After established(): the connection to the server was lost and the library is getting it
  // back; recovered() once it has.
  void stalled();
  void recovered();
  // Internal: the worker thread has ended.
  void workerFinished();

 private:
  struct Worker;
  std::unique_ptr<Worker> _worker;
};

Q_DECLARE_METATYPE(SslTunnel::IpInfo)
