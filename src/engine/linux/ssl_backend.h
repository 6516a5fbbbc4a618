#pragma once

#include <QList>
#include <QSslCertificate>
#include <QTimer>
#include <memory>

#include "engine/linux/ssl_tunnel.h"
#include "engine/tunnel_backend.h"
#include "engine/undo_journal.h"

// SSL VPN through libopenconnect (SslTunnel): the gateway sign-in's cookie opens the tunnel, the
// server pushes address, routes and DNS. The library's dead-peer detection and reconnects are
// reported as stalled/recovered, its end as lost.
class SslBackend : public TunnelBackend {
  Q_OBJECT

 public:
  struct Settings {
    QString interfaceName;
    QList<QSslCertificate> extraRoots;
    int connectTimeoutMs = 15000;
    int reconnectTimeoutS = 30;
    int deadPeerSeconds = 15;
  };

  SslBackend(Settings settings, UndoJournal& journal, QObject* parent = nullptr);
  ~SslBackend() override;

  void start(const ConnectRequest& request, const IpAddress& endpoint, quint32 mark) override;
  QCoro::Task<void> stop() override;
  TunnelCounters counters() override;
  void networkChanged() override;

 private:
  Settings _settings;
  UndoJournal& _journal;
  std::unique_ptr<SslTunnel> _tunnel;
  quint64 _linkEntry = 0;
  QTimer _statistics;  // keeps the library's counts fresh
  SslTunnel::Counters _counters;
  // A reconnect that the library cannot finish (a server that drops even the connection attempts
  // makes it wait for the system's connect timeout, minutes) ends the tunnel after the window.
  QTimer _stallLimit;
};
