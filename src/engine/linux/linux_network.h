#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QTimer>
#include <memory>

#include "engine/linux/dns_config.h"
#include "engine/linux/netlink.h"
#include "engine/tunnel_network.h"
#include "engine/undo_journal.h"

class RtNetlinkMonitor;

// Where the Linux engine routes a tunnel: its routes live in a table of their own, and policy
// rules send every packet there except the tunnel's own (they carry the engine's firewall mark),
// as wg-quick does. Nothing names a gateway, so a new uplink needs no change: the tunnel's packets
// follow whatever the main table's default route is. Bypass targets are rules to the main table.
// A rule first asks the main table for anything but its default route, so the local networks stay
// reachable.
namespace linux_routing {
inline constexpr quint32 kTable = 22125;
inline constexpr quint32 kBypassPriority = 22110;
inline constexpr quint32 kMainFirstPriority = 22120;
inline constexpr quint32 kTunnelPriority = 22130;
}  // namespace linux_routing

// The Linux side of one tunnel's network: addresses and MTU of the interface, routes and rules,
// the reverse-path setting the mark needs, DNS; each recorded in the undo journal before it is
// made. Watches rtnetlink and reports when the machine's way out changed.
class LinuxNetwork : public TunnelNetwork {
  Q_OBJECT

 public:
  struct Settings {
    DnsConfigurator::Paths dns;
    quint32 mark = 0;
    int defaultMtu = 1380;
    int changeSettleMs = 300;  // a burst of rtnetlink events counts as one change
  };

  LinuxNetwork(Settings settings, UndoJournal& journal, QObject* parent = nullptr);
  ~LinuxNetwork() override;

  QCoro::Task<void> bringUp(TunnelInterface interface, Plan plan, QString setupCode) override;
  QCoro::Task<void> applyConfig(QList<IpAddress> dnsServers, QList<IpPrefix> routes,
                                int mtu) override;
  QCoro::Task<void> setFullTunnel(bool on) override;
  QCoro::Task<void> setBypass(QList<IpPrefix> targets) override;
  QCoro::Task<void> tearDown() override;

  // Undoes one journal entry a dead run left (kinds "route", "rule", "sysctl", "link", "dns").
  // False, with the reason logged, when it could not be undone.
  static QCoro::Task<bool> undo(UndoJournal::Entry entry, DnsConfigurator::Paths dns);

 private:
  void _addRoute(const RtNetlink::Route& route);
  void _addRule(const RtNetlink::Rule& rule);
  void _setSysctl(const QString& path, const QByteArray& value);
  QCoro::Task<void> _applyDns();
  void _setBypassRules(const QList<IpPrefix>& targets);
  void _addTunnelRoutes(const QList<IpPrefix>& blocks);
  void _setDefaultRoutes(bool on);
  bool _carriesIpv6() const;
  void _undoOwn(quint64 id);
  void _watch();
  void _checkChange();
  QString _fingerprint();

  Settings _settings;
  UndoJournal& _journal;
  DnsConfigurator _dns;
  TunnelInterface _interface;
  int _index = 0;
  bool _fullTunnel = false;
  QList<IpAddress> _dnsServers;
  QList<quint64> _recorded;           // this tunnel's journal entries, oldest first
  QList<quint64> _bypass;             // journal ids of the bypass rules
  QList<quint64> _fullTunnelEntries;  // the default routes (IPv6: or its refusal) in the table
  std::unique_ptr<RtNetlinkMonitor> _monitor;
  QTimer _settle;
  QString _lastFingerprint;
};
