/*
 * Turns a policy into the text of one nftables table and loads it, so that traffic outside the
 * tunnel is refused unless a rule lets it through. block() reads the local networks, has ruleset()
 * write the text, records a journal entry and then loads the table; lift() deletes the table and
 * forgets the entry. The entry's id and the blocking flag are the state they share. adopt()
 * restores both from the journal after a restart, so it belongs before the first block() or
 * lift().
 */
#include "engine/linux/linux_firewall.h"

#include <nftables/libnftables.h>
#include <QStringList>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "core/log/diagnostic_log.h"
#include "core/services/channel.h"
#include "engine/linux/netlink.h"

namespace {

const QString kSource = QStringLiteral("Engine");

void log(const QString& message) {
  logDiagnostic(message, kSource);
}

// Names go into the ruleset's text: only what the kernel allows for an interface, and nothing
// that would end a string there.
bool safeInterfaceName(const QString& name) {
  // IFNAMSIZ is 16 and counts the closing zero byte, so the longest name has 15 characters. The
  // loop leaves printable ASCII without the space, so toLatin1() in ruleset() cannot change a
  // name.
  if (name.isEmpty() || name.size() >= IFNAMSIZ) return false;
  for (const QChar c : name) {
    if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == QLatin1Char('"') ||
        c == QLatin1Char('\\') || c == QLatin1Char('/'))
      return false;
  }
  return true;
}

QByteArray elements(const QList<IpPrefix>& prefixes) {
  QStringList texts;
  for (const IpPrefix& prefix : prefixes) {
    const IpPrefix network = prefix.network();
    texts << (network.length == network.address.bits() ? network.address.toString()
                                                       : network.toString());
  }
  return texts.join(QStringLiteral(", ")).toLatin1();
}

QList<IpPrefix> ofFamily(const QList<IpPrefix>& prefixes, bool v6) {
  QList<IpPrefix> found;
  for (const IpPrefix& prefix : prefixes) {
    if (prefix.isV6() == v6 && !found.contains(prefix.network())) found.append(prefix.network());
  }
  return found;
}

// One command buffer through libnftables: one transaction. The error's text, empty on success.
QString run(const QByteArray& commands) {
  nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!context) return QStringLiteral("libnftables cannot be set up");
  // With both buffers on, libnftables keeps its output and errors in the context instead of
  // printing them. The error text belongs to the context, so it is copied before nft_ctx_free().
  nft_ctx_buffer_output(context);
  nft_ctx_buffer_error(context);
  const int result = nft_run_cmd_from_buffer(context, commands.constData());
  QString error;
  if (result != 0) {
    error = QString::fromUtf8(nft_ctx_get_error_buffer(context)).trimmed();
    if (error.isEmpty()) error = QStringLiteral("nftables refused the ruleset");
  }
  nft_ctx_free(context);
  return error;
}

}  // namespace

LinuxFirewall::LinuxFirewall(UndoJournal& journal) : _journal(journal) {}

// On a netlink error this logs and returns what it has gathered so far, so block() goes ahead with
// fewer local networks open instead of failing.
QList<IpPrefix> LinuxFirewall::localNetworks(const QString& tunnelInterface) {
  QList<IpPrefix> networks;
  try {
    RtNetlink netlink;
    const int tunnel = netlink.linkIndex(tunnelInterface);
    int loopback = 0;
    for (const RtNetlink::Link& link : netlink.links()) {
      if (link.name == QLatin1String("lo")) loopback = link.index;
    }
    for (const int family : {AF_INET, AF_INET6}) {
      for (const RtNetlink::Address& address : netlink.addresses(family)) {
        if (address.interfaceIndex == tunnel || address.interfaceIndex == loopback) continue;
        const IpPrefix network = address.prefix.network();
        if (!networks.contains(network)) networks.append(network);
      }
    }
  } catch (const NetlinkError& error) {
    log(QStringLiteral("the local networks cannot be read: ") + QString::fromUtf8(error.what()));
  }
  return networks;
}

std::optional<QByteArray> LinuxFirewall::ruleset(const Policy& policy,
                                                 const QList<IpPrefix>& localNetworks) {
  // Without a usable name there is no text at all, which block() reports as FIREWALL_FAILED before
  // it touches the journal or the table.
  if (!safeInterfaceName(policy.interfaceName)) return std::nullopt;
  const QByteArray tunnel = '"' + policy.interfaceName.toLatin1() + '"';
  const QByteArray mark = "0x" + QByteArray::number(policy.mark, 16);
  QList<IpPrefix> dns;
  // Servers become host prefixes so that ofFamily() and elements() can treat them like networks;
  // they come out as bare addresses again.
  for (const IpAddress& server : policy.dnsServers) dns.append(IpPrefix::host(server));
  QList<IpPrefix> local = localNetworks;
  // Link-local traffic belongs to the local network too (the neighbour discovery goes anyway).
  local.append(*IpPrefix::parse(QStringLiteral("fe80::/10")));

  // The first rule that accepts or rejects a packet ends its way through this chain, so the order
  // is the policy. Loopback comes first, which keeps a resolver on this machine reachable, then
  // packets with the engine's mark. The DNS refusals must stay above the accepts for local
  // networks and bypass targets, or a name server there would be reachable outside the tunnel.
  QByteArray out =
      "  chain output {\n"
      "    type filter hook output priority filter; policy accept;\n"
      "    oifname \"lo\" accept\n"
      "    meta mark " +
      mark +
      " accept\n"
      // DNS only through the tunnel, and there only to its servers.
      "    oifname != " +
      tunnel +
      " udp dport 53 reject\n"
      "    oifname != " +
      tunnel + " tcp dport { 53, 853 } reject with tcp reset\n";
  for (const bool v6 : {false, true}) {
    const QByteArray family = v6 ? "ip6" : "ip";
    const QList<IpPrefix> servers = ofFamily(dns, v6);
    const QByteArray notServers =
        servers.isEmpty() ? QByteArray() : " " + family + " daddr != { " + elements(servers) + " }";
    out += "    oifname " + tunnel + " meta nfproto " + (v6 ? "ipv6" : "ipv4") + notServers +
           " udp dport 53 reject\n";
    out += "    oifname " + tunnel + " meta nfproto " + (v6 ? "ipv6" : "ipv4") + notServers +
           " tcp dport { 53, 853 } reject with tcp reset\n";
  }
  // Must follow the DNS rules above, since it accepts whatever else goes into the tunnel.
  out += "    oifname " + tunnel + " accept\n";
  if (!policy.endpoint.isNull() && policy.port != 0) {
    out += "    " + QByteArray(policy.endpoint.isV6() ? "ip6" : "ip") + " daddr " +
           policy.endpoint.toString().toLatin1() + " " + (policy.tcp ? "tcp" : "udp") + " dport " +
           QByteArray::number(policy.port) + " accept\n";
  }
  // DHCP for IPv4 and IPv6 and neighbour discovery: without them the refusal at the chain's end
  // would cost the machine its lease and its IPv6 neighbours.
  out +=
      "    udp sport 68 udp dport 67 accept\n"
      "    udp sport 546 udp dport 547 accept\n"
      "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
      "nd-neighbor-advert, nd-redirect } accept\n";
  // Incoming traffic is dropped by the last rule unless it comes from loopback or the tunnel or
  // belongs to a connection already known. That last case also lets in the replies to what the
  // output chain allowed, such as traffic to bypass targets, which get no input rule of their own.
  QByteArray in =
      "  chain input {\n"
      "    type filter hook input priority filter; policy accept;\n"
      "    iifname \"lo\" accept\n"
      "    iifname " +
      tunnel +
      " accept\n"
      "    ct state established,related accept\n"
      "    udp sport 67 udp dport 68 accept\n"
      "    udp sport 547 udp dport 546 accept\n"
      "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
      "nd-neighbor-advert, nd-redirect } accept\n";
  for (const bool v6 : {false, true}) {
    const QByteArray family = v6 ? "ip6" : "ip";
    if (policy.allowLocalNetworks) {
      const QList<IpPrefix> lan = ofFamily(local, v6);
      if (!lan.isEmpty()) {
        out += "    " + family + " daddr { " + elements(lan) + " } accept\n";
        in += "    " + family + " saddr { " + elements(lan) + " } accept\n";
      }
    }
    // Bypass targets are open whether or not local networks are allowed.
    const QList<IpPrefix> bypass = ofFamily(policy.bypass, v6);
    if (!bypass.isEmpty()) out += "    " + family + " daddr { " + elements(bypass) + " } accept\n";
  }
  // Refused, not dropped: programs learn at once that the way is closed.
  out +=
      "    meta l4proto tcp reject with tcp reset\n"
      "    reject with icmpx type admin-prohibited\n"
      "  }\n";
  in +=
      "    drop\n"
      "  }\n";
  const QByteArray table = QByteArray("inet ") + kTable;
  // Made (if absent), deleted and made again in one transaction: never half a policy.
  return "table " + table + "\ndelete table " + table + "\ntable " + table + " {\n" + out + in +
         "}\n";
}

void LinuxFirewall::block(const Policy& policy) {
  const std::optional<QByteArray> text = ruleset(policy, localNetworks(policy.interfaceName));
  if (!text)
    throw ChannelError(QStringLiteral("FIREWALL_FAILED"),
                       QStringLiteral("the interface name \"%1\" cannot be used in a firewall rule")
                           .arg(policy.interfaceName));
  // Recorded before the table is loaded, so an engine killed in between leaves an entry without a
  // table, which adopt() clears, and not a table nobody knows of. A later block() keeps the same
  // entry.
  if (!_entry)
    _entry = _journal.record(QStringLiteral("firewall"),
                             {{QStringLiteral("table"), QString::fromLatin1(kTable)}});
  const QString error = run(*text);
  if (!error.isEmpty()) {
    // A refused transaction leaves the former table as it was. If one was in place, its entry must
    // stay; if not, there is nothing to remember.
    if (!_blocking) _journal.forget(std::exchange(_entry, 0));
    throw ChannelError(QStringLiteral("FIREWALL_FAILED"),
                       QStringLiteral("the firewall could not be set up: ") + error);
  }
  if (!_blocking) log(QStringLiteral("traffic outside the tunnel is blocked"));
  _blocking = true;
}

void LinuxFirewall::lift() {
  const QByteArray table = QByteArray("inet ") + kTable;
  // Naming the table first creates it if it is absent, so the delete also succeeds when nothing
  // was blocked.
  const QString error = run("table " + table + "\ndelete table " + table + "\n");
  if (!error.isEmpty()) log(QStringLiteral("the firewall could not be removed: ") + error);
  if (_blocking) log(QStringLiteral("traffic outside the tunnel is no longer blocked"));
  _blocking = false;
  if (_entry) _journal.forget(std::exchange(_entry, 0));
}

bool LinuxFirewall::tablePresent() {
  return run(QByteArray("list table inet ") + kTable + "\n").isEmpty();
}

void LinuxFirewall::adopt() {
  for (const UndoJournal::Entry& entry : _journal.entries()) {
    if (entry.kind != QLatin1String("firewall")) continue;
    if (tablePresent()) {
      // Taking over the old id lets the next block() reuse the entry and lift() forget it.
      _entry = entry.id;
      _blocking = true;
      log(
          QStringLiteral("the block an earlier run left holds until a client connects or "
                         "disconnects"));
    } else {
      _journal.forget(entry.id);
    }
    // Ends the loop at the first firewall entry, also because forget() may have changed the list
    // being walked.
    return;
  }
}
