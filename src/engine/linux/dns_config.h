#pragma once

#include <QString>
#include <QStringList>

// The tunnel's DNS servers for the machine: through systemd-resolved over D-Bus
// (org.freedesktop.resolve1 SetLinkDNS, SetLinkDomains with "~." when all traffic goes through
// the tunnel, SetLinkDefaultRoute) when resolved runs on the system bus; otherwise by writing
// resolv.conf in place (it may be a bind mount) after keeping a backup in the state folder, which
// revert() - or cleanupLeftovers() after a crash - puts back.
class DnsConfigurator {
 public:
  struct Paths {
    QString stateDir;  // holds "resolv.conf.backup"
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    // False: never use systemd-resolved, even when it runs (tests that must not touch the machine).
    bool allowResolved = true;
  };
  explicit DnsConfigurator(Paths paths);

  // Servers are IPv4 address texts (checked by the caller). Replaces what an earlier apply set.
  // Throws std::runtime_error with a reason on failure; a failed apply leaves resolv.conf as it
  // was.
  void apply(int interfaceIndex, const QStringList& servers, bool allDomains);
  // Undoes apply (restores the backup, or reverts the link in resolved). Never throws. A
  // resolv.conf that something else rewrote since apply is newer than the backup and stays.
  void revert();
  bool applied() const { return _mode != Mode::none; }
  // "resolved" or "resolv.conf": what apply would use now.
  QString method() const;

  // Puts back a backup that a killed run left in the state folder. Never throws.
  static void cleanupLeftovers(const Paths& paths);

 private:
  enum class Mode { none, resolved, resolvConf };
  Paths _paths;
  Mode _mode = Mode::none;
  int _interfaceIndex = 0;
};
