#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QThreadPool>

#include "engine/linux/dns_config.h"
#include "engine/linux/linux_firewall.h"
#include "engine/linux/ssl_backend.h"
#include "engine/linux/wireguard_backend.h"
#include "engine/tunnel_platform.h"
#include "engine/undo_journal.h"

// The tunnel state machine's platform on Linux: WireGuard and SSL-VPN backends, the routing and
// DNS of each tunnel, name lookups off the engine's thread, and the undo journal in the state
// folder (root's, 0700), so that a start after a crash or a reboot removes what was left.
class LinuxPlatform : public TunnelPlatform {
 public:
  struct Options {
    QString stateDir = QStringLiteral("/var/lib/varrowmede");
    QString interfaceName = QStringLiteral("vwm0");
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    bool allowResolved = true;  // systemd-resolved over D-Bus when it runs
    int lookupTimeoutMs = 5000;
    WireGuardBackend::Settings wireGuard;  // its interface name comes from interfaceName
    SslBackend::Settings ssl;              // likewise
  };

  // The firewall mark on the tunnel's own packets.
  static constexpr quint32 kMark = 0x566d;

  explicit LinuxPlatform(Options options);

  // Makes the state folder and undoes what the journal there holds (a run that died), then what
  // older runs may have left without a journal (the interface, the engine's routes and rules, a
  // resolver backup). The firewall stays: a tunnel that was wanted stays blocked until a client
  // connects or disconnects. Once, before any client is served.
  QCoro::Task<void> recover();

  std::unique_ptr<TunnelBackend> createBackend(TunnelProtocol protocol) override;
  std::unique_ptr<TunnelNetwork> createNetwork() override;
  QCoro::Task<QList<IpAddress>> lookUp(QString host) override;
  bool elevated() override;
  quint32 mark() const override { return kMark; }
  TunnelFirewall& firewall() override { return _firewall; }
  QString interfaceName() const override { return _options.interfaceName; }

  const Options& options() const { return _options; }
  UndoJournal& journal() { return _journal; }

 private:
  DnsConfigurator::Paths _dnsPaths() const;

  Options _options;
  UndoJournal _journal;
  LinuxFirewall _firewall{_journal};
  QThreadPool _lookups;
};
