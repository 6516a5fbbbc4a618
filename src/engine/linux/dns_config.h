#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "engine/ip_prefix.h"

class UndoJournal;

// The tunnel's DNS for the machine: through systemd-resolved over D-Bus (SetLinkDNS,
// SetLinkDomains, SetLinkDefaultRoute on the tunnel's link) when resolved runs on the system bus;
// otherwise by writing resolv.conf in place (it may be a bind mount) after keeping a backup in the
// state folder, which revert() - or the undo journal after a crash - puts back. A missing
// resolv.conf is created for the tunnel and removed again. Every D-Bus call is asynchronous, with
// a time limit: nothing here blocks the engine's thread.
class DnsConfigurator {
 public:
  struct Paths {
    QString stateDir;  // holds "resolv.conf.backup" (and "resolv.conf.absent")
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    // False: never use systemd-resolved, even when it runs (tests that must not touch the machine).
    bool allowResolved = true;
  };

  struct Request {
    int interfaceIndex = 0;
    QList<IpAddress> servers;  // in the order they are asked
    // The server's domains: search domains that also route their names to the tunnel's servers.
    QStringList domains;
    // All names through the tunnel (a full tunnel): the link takes every query.
    bool allDomains = false;
  };

  // journal: where each change is recorded before it is made (kind "dns"); none in tests.
  explicit DnsConfigurator(Paths paths, UndoJournal* journal = nullptr);

  // Replaces what an earlier apply set. Throws std::runtime_error with a reason on failure; a
  // failed apply leaves resolv.conf as it was.
  QCoro::Task<void> apply(Request request);
  // Undoes apply (restores the backup, or reverts the link in resolved). Never throws. A
  // resolv.conf that something else rewrote since apply is newer than the backup and stays.
  QCoro::Task<void> revert();
  bool applied() const { return _mode != Mode::none; }
  // "resolved" or "resolv.conf": what apply would use now.
  QCoro::Task<QString> method() const;

  // Undoes what a journal entry of kind "dns" says a dead run set. Never throws.
  static QCoro::Task<void> undo(Paths paths, QJsonObject data);
  // Puts back a backup that a killed run left in the state folder (a backstop beside the journal).
  // Never throws.
  static void cleanupLeftovers(const Paths& paths);

 private:
  enum class Mode { none, resolved, resolvConf };
  QCoro::Task<void> _applyResolved(Request request);
  void _applyResolvConf(const Request& request);
  void _forgetJournalEntry();

  Paths _paths;
  UndoJournal* _journal;
  Mode _mode = Mode::none;
  int _interfaceIndex = 0;
  quint64 _journalEntry = 0;
};
