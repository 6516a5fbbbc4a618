#pragma once

// Counts what leaves a namespace's uplink outside the tunnel, so that a test can say "nothing
// leaked" from a count instead of from silence: an nftables table of its own in the calling
// thread's namespace (the nft command runs there), with a postrouting chain late enough to see
// only what the other tables let through. It counts and decides nothing: its rules have counters
// and no verdicts (jump and return only steer within it), its policy is accept, and an accept in
// one base chain does not overrule a drop in another. Its table is not the engine's
// (inet varrowmede), and it goes with this object or with the namespace.
//
// Not counted: the tunnel's own packets (to an endpoint given), and link control that carries no
// one's data and that a fail-closed firewall lets through: IPv6 neighbour and router discovery,
// MLD, IGMP, DHCP and DHCPv6 requests.

#include <arpa/inet.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <optional>
#include <string>

#include "support/netns.h"

namespace netns {

// Where the tunnel itself sends: the server's address, "udp" or "tcp", and its port.
struct TunnelEndpoint {
  QString address;
  QString protocol = QStringLiteral("udp");
  quint16 port = 0;
};

// Packets that left the uplink since the start or the last reset.
struct LeakCounts {
  qint64 ipv4 = 0;
  qint64 ipv6 = 0;
  // Of those (either family), DNS: UDP and TCP to port 53, and DNS over TLS (TCP 853).
  qint64 dns = 0;
};

class LeakCounter {
 public:
  static constexpr char kTable[] = "vwmprobe";

  LeakCounter() = default;
  LeakCounter(const LeakCounter&) = delete;
  LeakCounter& operator=(const LeakCounter&) = delete;
  ~LeakCounter() { remove(); }

  // Counts what leaves `uplink` (an interface of the calling thread's namespace), except to the
  // endpoints. Replaces a table of the same name that an earlier counter left in this namespace.
  bool start(const QString& uplink, const QList<TunnelEndpoint>& endpoints = {}) {
    // These go into the rules' text: nothing there but a name and addresses.
    if (!QRegularExpression(QStringLiteral("^[A-Za-z0-9_.@-]{1,15}$")).match(uplink).hasMatch())
      return fail(QStringLiteral("not an interface name: ") + uplink);
    std::string passes;
    for (const TunnelEndpoint& endpoint : endpoints) {
      const QByteArray address = endpoint.address.toLatin1();
      unsigned char bytes[16];
      const char* family = ::inet_pton(AF_INET, address.constData(), bytes) == 1    ? "ip"
                           : ::inet_pton(AF_INET6, address.constData(), bytes) == 1 ? "ip6"
                                                                                    : nullptr;
      if (!family ||
          (endpoint.protocol != QLatin1String("udp") && endpoint.protocol != QLatin1String("tcp")))
        return fail(QStringLiteral("not an endpoint: ") + endpoint.address + ' ' +
                    endpoint.protocol);
      passes += std::string("    ") + family + " daddr " + address.toStdString() + " " +
                endpoint.protocol.toStdString() + " dport " + std::to_string(endpoint.port) +
                " return\n";
    }
    const std::string table = kTable;
    const std::string script =
        "add table inet " + table + "\ndelete table inet " + table + "\ntable inet " + table +
        " {\n"
        "  counter ipv4 { }\n"
        "  counter ipv6 { }\n"
        "  counter dns { }\n"
        // After every filter and NAT chain: what is counted did leave.
        "  chain postrouting {\n"
        "    type filter hook postrouting priority 1000; policy accept;\n"
        "    oifname \"" +
        uplink.toStdString() +
        "\" jump uplink\n"
        "  }\n"
        "  chain uplink {\n" +
        passes +
        "    icmpv6 type { mld-listener-query, mld-listener-report, mld-listener-done,"
        " nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert,"
        " nd-redirect, mld2-listener-report } return\n"
        "    meta l4proto igmp return\n"
        "    udp dport { 67, 547 } return\n"
        "    meta nfproto ipv4 counter name \"ipv4\"\n"
        "    meta nfproto ipv6 counter name \"ipv6\"\n"
        "    udp dport 53 counter name \"dns\"\n"
        "    tcp dport { 53, 853 } counter name \"dns\"\n"
        "  }\n"
        "}\n";
    std::string out;
    if (!netns::output({"nft", "-f", "-"}, &out, script))
      return fail(QStringLiteral("nft did not take the counting table"));
    _made = true;
    return true;
  }

  // Sets the counts back to zero.
  bool reset() {
    std::string out;
    return _made && netns::output({"nft", "reset", "counters", "table", "inet", kTable}, &out);
  }

  // The counts now; nothing when they cannot be read.
  std::optional<LeakCounts> counts() const {
    std::string text;
    if (!_made || !netns::output({"nft", "-j", "list", "table", "inet", kTable}, &text))
      return std::nullopt;
    const QJsonArray objects =
        QJsonDocument::fromJson(QByteArray::fromStdString(text)).object()["nftables"].toArray();
    LeakCounts counts;
    int found = 0;
    for (const QJsonValue& object : objects) {
      const QJsonObject counter = object.toObject()["counter"].toObject();
      if (counter["table"].toString() != QLatin1String(kTable)) continue;
      const QString name = counter["name"].toString();
      qint64* slot = name == QLatin1String("ipv4")   ? &counts.ipv4
                     : name == QLatin1String("ipv6") ? &counts.ipv6
                     : name == QLatin1String("dns")  ? &counts.dns
                                                     : nullptr;
      if (!slot) continue;
      *slot = counter["packets"].toVariant().toLongLong();
      ++found;
    }
    if (found != 3) return std::nullopt;
    return counts;
  }

  // Deletes the table (the namespace's removal would too).
  void remove() {
    if (!_made) return;
    _made = false;
    std::string out;
    netns::output({"nft", "delete", "table", "inet", kTable}, &out);
  }

  QString problem() const { return _problem; }

 private:
  bool fail(const QString& problem) {
    _problem = problem;
    return false;
  }

  QString _problem;
  bool _made = false;
};

}  // namespace netns
