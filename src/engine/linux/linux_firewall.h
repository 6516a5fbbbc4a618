#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

#include "engine/tunnel_firewall.h"
#include "engine/undo_journal.h"

// The fail-closed firewall on Linux: one nftables table of the engine's own ("inet varrowmede"),
// replaced whole in one transaction through libnftables at every change. Its journal entry
// ("firewall") outlives a killed engine on purpose: the next start keeps blocking until a client
// connects again or disconnects.
class LinuxFirewall : public TunnelFirewall {
 public:
  static constexpr char kTable[] = "varrowmede";

  explicit LinuxFirewall(UndoJournal& journal);

  void block(const Policy& policy) override;
  void lift() override;
  bool blocking() const override { return _blocking; }

  // After a restart: blocks on when the journal says the table was in place and it still is.
  void adopt();

  // The table's text for a policy and the machine's local networks (those of every interface but
  // the tunnel's and loopback); none when a name in the policy is not one nft may see.
  static std::optional<QByteArray> ruleset(const Policy& policy,
                                           const QList<IpPrefix>& localNetworks);
  // The local networks of the machine's interfaces (the tunnel's and loopback left out).
  static QList<IpPrefix> localNetworks(const QString& tunnelInterface);
  // Whether the table exists (in the calling thread's network namespace).
  static bool tablePresent();

 private:
  UndoJournal& _journal;
  bool _blocking = false;
  quint64 _entry = 0;
};
