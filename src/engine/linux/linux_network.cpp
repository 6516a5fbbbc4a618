/*
 * Steers the machine's traffic into a tunnel interface with policy rules, a routing table of its
 * own, a sysctl and DNS, and takes it all back again. bringUp() comes first: it sets the interface
 * index, addresses and DNS servers that applyConfig(), setFullTunnel() and setBypass() build on.
 * Routes, rules and the sysctl are journalled before the kernel is changed, and the ids of those
 * made are kept in _recorded, which tearDown() walks backwards. undo() works from a journal entry
 * alone, so it also serves entries of an earlier run. Once the tunnel stands, a netlink monitor
 * and a timer report changes in the rest of the network.
 */
#include "engine/linux/linux_network.h"

#include <QFile>
#include <QJsonObject>
#include <QPointer>
#include <algorithm>
#include <cerrno>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "core/log/diagnostic_log.h"
#include "engine/linux/netlink_monitor.h"
#include "engine/route_bounds.h"

namespace {

const QString kSource = QStringLiteral("Engine");
// The mark must count in reverse-path checks, or the replies to the tunnel's own packets would be
// dropped on a machine with strict rp_filter.
const QString kSrcValidMark = QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark");

void log(const QString& message) {
  logDiagnostic(message, kSource);
}

int familyOf(const IpPrefix& prefix) {
  return prefix.isV6() ? AF_INET6 : AF_INET;
}

QString routeText(const RtNetlink::Route& route) {
  QString text = route.destination.toString();
  if (!route.gateway.isNull()) text += QStringLiteral(" via ") + route.gateway.toString();
  return text + QStringLiteral(" table %1").arg(route.table);
}

// Log text in the manner of ip rule, for example "priority 100 not fwmark 0x1f table 200". Parts
// that are not set are left out.
QString ruleText(const RtNetlink::Rule& rule) {
  QString text = QStringLiteral("priority %1").arg(rule.priority);
  if (rule.destination) text += QStringLiteral(" to ") + rule.destination->toString();
  if (rule.fwmark)
    text += (rule.invert ? QStringLiteral(" not fwmark 0x") : QStringLiteral(" fwmark 0x")) +
            QString::number(rule.fwmark, 16);
  if (rule.suppressPrefixLength >= 0)
    text += QStringLiteral(" suppress_prefixlength %1").arg(rule.suppressPrefixLength);
  return text + QStringLiteral(" table %1").arg(rule.table);
}

// The interface is stored by name, not by index, because the kernel can give an index to another
// link later, while routeFromJson() can look the name up again.
QJsonObject routeJson(const RtNetlink::Route& route, const QString& interfaceName) {
  QJsonObject data{{QStringLiteral("destination"), route.destination.toString()},
                   {QStringLiteral("table"), qint64(route.table)},
                   {QStringLiteral("metric"), qint64(route.metric)},
                   {QStringLiteral("type"), int(route.type)}};
  if (!route.gateway.isNull()) data.insert(QStringLiteral("gateway"), route.gateway.toString());
  // Routes that only refuse have no interface.
  if (route.interfaceIndex != 0 && !interfaceName.isEmpty())
    data.insert(QStringLiteral("interface"), interfaceName);
  return data;
}

// Gives nothing when the destination cannot be read or the interface no longer exists. In the
// second case the kernel has removed the route along with the link, so callers treat it as nothing
// left to delete.
std::optional<RtNetlink::Route> routeFromJson(const QJsonObject& data, RtNetlink& netlink) {
  const auto destination = IpPrefix::parse(data.value(QStringLiteral("destination")).toString());
  if (!destination) return std::nullopt;
  RtNetlink::Route route;
  route.destination = *destination;
  route.table = quint32(data.value(QStringLiteral("table")).toInteger());
  route.metric = quint32(data.value(QStringLiteral("metric")).toInteger());
  route.type = RtNetlink::Route::Type(data.value(QStringLiteral("type")).toInt());
  if (const auto gateway = IpAddress::parse(data.value(QStringLiteral("gateway")).toString()))
    route.gateway = *gateway;
  const QString name = data.value(QStringLiteral("interface")).toString();
  if (!name.isEmpty()) {
    route.interfaceIndex = netlink.linkIndex(name);
    // Gone with its interface.
    if (route.interfaceIndex == 0) return std::nullopt;
  }
  return route;
}

QJsonObject ruleJson(const RtNetlink::Rule& rule) {
  // The family is written as 4 or 6, so the journal does not depend on the values of the AF_
  // constants.
  QJsonObject data{{QStringLiteral("family"), rule.family == AF_INET6 ? 6 : 4},
                   {QStringLiteral("priority"), qint64(rule.priority)},
                   {QStringLiteral("table"), qint64(rule.table)},
                   {QStringLiteral("fwmark"), qint64(rule.fwmark)},
                   {QStringLiteral("fwmask"), qint64(rule.fwmask)},
                   {QStringLiteral("invert"), rule.invert},
                   {QStringLiteral("suppressPrefixLength"), rule.suppressPrefixLength}};
  if (rule.destination) data.insert(QStringLiteral("destination"), rule.destination->toString());
  return data;
}

RtNetlink::Rule ruleFromJson(const QJsonObject& data) {
  RtNetlink::Rule rule;
  rule.family = data.value(QStringLiteral("family")).toInt() == 6 ? AF_INET6 : AF_INET;
  rule.priority = quint32(data.value(QStringLiteral("priority")).toInteger());
  rule.table = quint32(data.value(QStringLiteral("table")).toInteger());
  rule.fwmark = quint32(data.value(QStringLiteral("fwmark")).toInteger());
  rule.fwmask = quint32(data.value(QStringLiteral("fwmask")).toInteger());
  rule.invert = data.value(QStringLiteral("invert")).toBool();
  // A missing value must read as -1, "not set", because 0 is a real setting here: it is what the
  // main-first rule in bringUp() uses.
  rule.suppressPrefixLength = data.value(QStringLiteral("suppressPrefixLength")).toInt(-1);
  if (const auto destination =
          IpPrefix::parse(data.value(QStringLiteral("destination")).toString()))
    rule.destination = *destination;
  return rule;
}

QByteArray readSysctl(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  return file.readAll().trimmed();
}

bool writeSysctl(const QString& path, const QByteArray& value) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(value + '\n') == value.size() + 1;
}

// Gives a step's failure the code of that step, but an error that already is a ChannelError keeps
// its own code and text.
ChannelError stepFailure(const QString& code, const std::exception& error) {
  if (const auto* channel = dynamic_cast<const ChannelError*>(&error)) return *channel;
  return ChannelError(code, QString::fromUtf8(error.what()));
}

}  // namespace

// The DNS part gets the same journal, so its changes can be undone after a crash too. It is built
// from _settings.dns because the settings parameter has been moved from by then.
LinuxNetwork::LinuxNetwork(Settings settings, UndoJournal& journal, QObject* parent)
    : TunnelNetwork(parent),
      _settings(std::move(settings)),
      _journal(journal),
      _dns(_settings.dns, &journal) {
  // Every change reported restarts this timer, so a burst of netlink messages ends in one check
  // once things have been quiet for changeSettleMs.
  _settle.setSingleShot(true);
  _settle.setInterval(_settings.changeSettleMs);
  connect(&_settle, &QTimer::timeout, this, &LinuxNetwork::_checkChange);
}

// tearDown() is what removes things; only the watch ends here.
LinuxNetwork::~LinuxNetwork() = default;

// The journal entry comes before the route: an engine killed in between leaves an entry with
// nothing behind it, which does no harm, and not a route that no later run knows of. If adding
// fails, the entry is taken back.
void LinuxNetwork::_addRoute(const RtNetlink::Route& route) {
  const quint64 id = _journal.record(QStringLiteral("route"), routeJson(route, _interface.name));
  try {
    RtNetlink().addRoute(route);
  } catch (const NetlinkError& error) {
    _journal.forget(id);
    // The same route already there (e.g. given twice) serves as well.
    if (error.error() == EEXIST) return;
    throw;
  }
  _recorded.append(id);
}

// Works like _addRoute(), also for a rule that already exists: no entry and no id in _recorded.
void LinuxNetwork::_addRule(const RtNetlink::Rule& rule) {
  const quint64 id = _journal.record(QStringLiteral("rule"), ruleJson(rule));
  try {
    RtNetlink().addRule(rule);
  } catch (const NetlinkError& error) {
    _journal.forget(id);
    if (error.error() == EEXIST) return;
    throw;
  }
  _recorded.append(id);
}

// Does nothing when the setting cannot be read or already has the value, so there is nothing to
// restore either. Otherwise the old value goes into the journal: with "0" in the file and "1"
// wanted, the entry keeps "0" for undo().
void LinuxNetwork::_setSysctl(const QString& path, const QByteArray& value) {
  const QByteArray old = readSysctl(path);
  if (old.isEmpty() || old == value) return;
  const quint64 id = _journal.record(
      QStringLiteral("sysctl"),
      {{QStringLiteral("path"), path}, {QStringLiteral("value"), QString::fromLatin1(old)}});
  if (!writeSysctl(path, value)) {
    _journal.forget(id);
    throw NetlinkError(errno, QStringLiteral("Setting %1").arg(path));
  }
  _recorded.append(id);
}

// A failing step throws with the code of its stage: the caller's setupCode for the interface,
// ROUTE_FAILED for rules and routes, DNS_FAILED for names. Nothing is rolled back here; what was
// done until then stays in _recorded for tearDown().
QCoro::Task<void> LinuxNetwork::bringUp(TunnelInterface interface, Plan plan, QString setupCode) {
  QPointer<LinuxNetwork> self(this);
  _interface = interface;
  _dnsServers = plan.dnsServers;
  try {
    RtNetlink netlink;
    _index = netlink.linkIndex(interface.name);
    if (_index == 0) throw NetlinkError(ENODEV, QStringLiteral("the tunnel interface vanished"));
    for (const IpPrefix& address : std::as_const(interface.addresses))
      netlink.addAddress(_index, address);
    netlink.setMtu(_index, interface.mtu > 0 ? interface.mtu : _settings.defaultMtu);
    netlink.setLinkUp(_index, true);
  } catch (const std::exception& error) {
    throw stepFailure(setupCode, error);
  }
  try {
    _setSysctl(kSrcValidMark, "1");
    for (const int family : {AF_INET, AF_INET6}) {
      RtNetlink::Rule mainFirst;
      mainFirst.family = family;
      mainFirst.priority = linux_routing::kMainFirstPriority;
      mainFirst.table = RT_TABLE_MAIN;
      mainFirst.suppressPrefixLength = 0;
      _addRule(mainFirst);
      // Sends whatever does not carry the mark to the tunnel's table. Marked packets, the tunnel's
      // own, skip it and leave by the ordinary default route; without that they would be sent into
      // the tunnel they carry. The mask compares all 32 bits of the mark.
      RtNetlink::Rule tunnel;
      tunnel.family = family;
      tunnel.priority = linux_routing::kTunnelPriority;
      tunnel.table = linux_routing::kTable;
      tunnel.fwmark = _settings.mark;
      tunnel.fwmask = 0xffffffffu;
      tunnel.invert = true;
      _addRule(tunnel);
    }
    // When the tunnel's table has no route for a packet, the kernel goes on to the later rules. So
    // the same two rules serve a split tunnel, with these routes alone, and a full one, which adds
    // default routes.
    _addTunnelRoutes(plan.routes);
    if (plan.fullTunnel) _setDefaultRoutes(true);
    // Must be set before _applyDns(), which reads it to decide whether all domains go to the
    // tunnel's servers.
    _fullTunnel = plan.fullTunnel;
    _setBypassRules(plan.bypass);
  } catch (const std::exception& error) {
    throw stepFailure(QStringLiteral("ROUTE_FAILED"), error);
  }
  co_await _applyDns();
  // The object may have been destroyed while DNS was awaited; self is on the coroutine's frame and
  // tells so without touching a member.
  if (!self) co_return;
  // Started last, so the fingerprint that later changes are compared with is taken with the tunnel
  // in place.
  _watch();
}

// Brings DNS in line with _dnsServers, _interface and _fullTunnel, so callers update those first.
// An empty server list takes the tunnel's DNS settings back instead of applying a request without
// servers.
QCoro::Task<void> LinuxNetwork::_applyDns() {
  const QList<IpAddress> servers = _dnsServers;
  try {
    if (servers.isEmpty()) {
      co_await _dns.revert();
      co_return;
    }
    DnsConfigurator::Request request;
    request.interfaceIndex = _index;
    request.servers = servers;
    request.domains = _interface.domains;
    request.allDomains = _fullTunnel;
    co_await _dns.apply(request);
  } catch (const std::exception& error) {
    throw stepFailure(QStringLiteral("DNS_FAILED"), error);
  }
}

// Adds to what bringUp() set: routes already there stay, and a repeated one is passed over by
// _addRoute(). The servers, by contrast, replace the old list, and an empty one reverts DNS. The
// MTU is used as given, without the default that bringUp() falls back on.
QCoro::Task<void> LinuxNetwork::applyConfig(QList<IpAddress> dnsServers, QList<IpPrefix> routes,
                                            int mtu) {
  try {
    RtNetlink().setMtu(_index, mtu);
    _addTunnelRoutes(routes);
  } catch (const std::exception& error) {
    throw stepFailure(QStringLiteral("ROUTE_FAILED"), error);
  }
  _dnsServers = dnsServers;
  co_await _applyDns();
}

bool LinuxNetwork::_carriesIpv6() const {
  return std::any_of(_interface.addresses.begin(), _interface.addresses.end(),
                     [](const IpPrefix& address) { return address.isV6(); });
}

// Into the tunnel's table, within bounds (what could take all traffic or a local network is
// dropped and logged); IPv6 ones only when the tunnel has an IPv6 address of its own.
void LinuxNetwork::_addTunnelRoutes(const QList<IpPrefix>& blocks) {
  if (blocks.isEmpty()) return;
  RtNetlink netlink;
  // The other interfaces' addresses are read anew at each call, so the bounds follow the networks
  // the machine is in now. The tunnel's own are left out, or its routes would be measured against
  // themselves.
  QList<IpPrefix> local;
  for (const int family : {AF_INET, AF_INET6}) {
    for (const RtNetlink::Address& address : netlink.addresses(family)) {
      if (address.interfaceIndex != _index) local.append(address.prefix);
    }
  }
  const BoundedRoutes bounded = boundRoutes(blocks, local);
  for (const QString& dropped : bounded.dropped)
    log(QStringLiteral("a route from outside is not installed: ") + dropped);
  for (const IpPrefix& block : bounded.kept) {
    if (block.isV6() && !_carriesIpv6()) continue;
    RtNetlink::Route route;
    route.destination = block;
    route.interfaceIndex = _index;
    route.table = linux_routing::kTable;
    _addRoute(route);
  }
}

// All traffic into the tunnel: its default routes in the table. IPv6, which a tunnel without an
// IPv6 address cannot carry, is refused at once instead (programs fall back to IPv4 at once),
// also for the two halves so that nothing more specific in another table wins.
void LinuxNetwork::_setDefaultRoutes(bool on) {
  if (!on) {
    // The list is emptied before the undoing starts, so a later call with true installs the routes
    // again and does not stop at the check below.
    for (const quint64 id : std::exchange(_fullTunnelEntries, {})) _undoOwn(id);
    return;
  }
  if (!_fullTunnelEntries.isEmpty()) return;
  QList<RtNetlink::Route> routes;
  RtNetlink::Route v4;
  v4.destination = IpPrefix{IpAddress::v4(0), 0};
  v4.interfaceIndex = _index;
  v4.table = linux_routing::kTable;
  routes.append(v4);
  if (_carriesIpv6()) {
    RtNetlink::Route v6;
    v6.destination = *IpPrefix::parse(QStringLiteral("::/0"));
    v6.interfaceIndex = _index;
    v6.table = linux_routing::kTable;
    routes.append(v6);
  } else {
    // ::/1 and 8000::/1 differ in the first bit and together cover all of IPv6. Each is longer
    // than ::/0 and so wins over a default route. They name no interface, which routeJson() allows
    // for.
    for (const char* half : {"::/1", "8000::/1"}) {
      RtNetlink::Route refused;
      refused.destination = *IpPrefix::parse(QString::fromLatin1(half));
      refused.type = RtNetlink::Route::Type::unreachable;
      refused.table = linux_routing::kTable;
      routes.append(refused);
    }
  }
  for (const RtNetlink::Route& route : routes) {
    // _recorded grows only when _addRoute() really made the route. If the route was there already,
    // last() would be the id of something else, and turning the full tunnel off would undo that
    // instead.
    const qsizetype before = _recorded.size();
    _addRoute(route);
    if (_recorded.size() > before) _fullTunnelEntries.append(_recorded.last());
  }
}

QCoro::Task<void> LinuxNetwork::setFullTunnel(bool on) {
  try {
    _setDefaultRoutes(on);
  } catch (const std::exception& error) {
    throw stepFailure(QStringLiteral("ROUTE_FAILED"), error);
  }
  const bool changed = _fullTunnel != on;
  _fullTunnel = on;
  // resolved takes every name through the tunnel in a full tunnel only.
  if (changed && _index && _dns.applied()) co_await _applyDns();
}

// Replaces the whole set: the old rules go first, then one rule per target is added, so an empty
// list just removes them. Each rule sends its target to the main table with the default route
// included, unlike the main-first rule, so the target leaves by the ordinary way out.
void LinuxNetwork::_setBypassRules(const QList<IpPrefix>& targets) {
  for (const quint64 id : std::exchange(_bypass, {})) _undoOwn(id);
  for (const IpPrefix& target : targets) {
    RtNetlink::Rule rule;
    rule.family = familyOf(target);
    rule.priority = linux_routing::kBypassPriority;
    rule.table = RT_TABLE_MAIN;
    rule.destination = target;
    const qsizetype before = _recorded.size();
    _addRule(rule);
    if (_recorded.size() > before) _bypass.append(_recorded.last());
  }
}

QCoro::Task<void> LinuxNetwork::setBypass(QList<IpPrefix> targets) {
  try {
    _setBypassRules(targets);
  } catch (const std::exception& error) {
    throw stepFailure(QStringLiteral("ROUTE_FAILED"), error);
  }
  co_return;
}

// Undoes one of this tunnel's entries at once and forgets it (a failure is logged).
void LinuxNetwork::_undoOwn(quint64 id) {
  const auto& entries = _journal.entries();
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [id](const UndoJournal::Entry& entry) { return entry.id == id; });
  // Taken out of _recorded as well, or tearDown() would look for it again.
  _recorded.removeOne(id);
  if (found == entries.end()) return;
  // Refers into the journal's own list, so forget() has to come last.
  const UndoJournal::Entry& entry = *found;
  try {
    RtNetlink netlink;
    if (entry.kind == QLatin1String("route")) {
      if (const auto route = routeFromJson(entry.data, netlink)) netlink.deleteRoute(*route);
    } else if (entry.kind == QLatin1String("rule")) {
      netlink.deleteRule(ruleFromJson(entry.data));
    }
  } catch (const NetlinkError& error) {
    log(QStringLiteral("could not undo a %1: %2").arg(entry.kind, QString::fromUtf8(error.what())));
  }
  _journal.forget(id);
}

// Takes back DNS and then everything in _recorded: routes, rules and the sysctl. The interface
// itself is not among these.
QCoro::Task<void> LinuxNetwork::tearDown() {
  QPointer<LinuxNetwork> self(this);
  // The watch ends first, so that removing routes and rules does not raise changed().
  _monitor.reset();
  _settle.stop();
  co_await _dns.revert();
  if (!self) co_return;
  // Newest first, every one of them, whatever fails.
  const QList<quint64> recorded = std::exchange(_recorded, {});
  _bypass.clear();
  _fullTunnelEntries.clear();
  // With ids 7, 8 and 9 recorded, 9 is undone first. The sysctl, which bringUp() sets before the
  // rules and routes, is therefore restored after them.
  for (auto id = recorded.crbegin(); id != recorded.crend(); ++id) {
    const auto& entries = _journal.entries();
    // Looked up anew in each round, because an iterator or reference kept across the await could
    // be stale.
    const auto found =
        std::find_if(entries.begin(), entries.end(),
                     [value = *id](const UndoJournal::Entry& entry) { return entry.id == value; });
    if (found == entries.end()) continue;
    // A copy: the journal may change while the undo is awaited.
    UndoJournal::Entry entry = *found;
    const bool undone = co_await undo(entry, _settings.dns);
    if (!self) co_return;
    if (!undone) log(QStringLiteral("could not undo a %1 of the tunnel").arg(entry.kind));
    // Forgotten even when the undo failed; the log line above is what remains of it.
    _journal.forget(entry.id);
  }
}

// Uses nothing of the tunnel object, just the entry and the DNS paths. The result is true also
// when there was nothing left to remove, such as a route whose interface is gone; false means a
// netlink error, a setting that could not be written or an entry it does not handle.
QCoro::Task<bool> LinuxNetwork::undo(UndoJournal::Entry entry, DnsConfigurator::Paths dns) {
  try {
    if (entry.kind == QLatin1String("dns")) {
      co_await DnsConfigurator::undo(dns, entry.data);
      co_return true;
    }
    RtNetlink netlink;
    if (entry.kind == QLatin1String("route")) {
      if (const auto route = routeFromJson(entry.data, netlink)) {
        netlink.deleteRoute(*route);
        log(QStringLiteral("removed route %1").arg(routeText(*route)));
      }
      co_return true;
    }
    if (entry.kind == QLatin1String("rule")) {
      const RtNetlink::Rule rule = ruleFromJson(entry.data);
      if (netlink.deleteRule(rule)) log(QStringLiteral("removed rule %1").arg(ruleText(rule)));
      co_return true;
    }
    if (entry.kind == QLatin1String("link")) {
      const QString name = entry.data.value(QStringLiteral("name")).toString();
      if (netlink.deleteLink(name)) log(QStringLiteral("removed interface %1").arg(name));
      co_return true;
    }
    if (entry.kind == QLatin1String("sysctl")) {
      const QString path = entry.data.value(QStringLiteral("path")).toString();
      // Only the settings this engine writes.
      if (path != kSrcValidMark) co_return false;
      co_return writeSysctl(path, entry.data.value(QStringLiteral("value")).toString().toLatin1());
    }
  } catch (const NetlinkError& error) {
    log(QStringLiteral("could not undo a %1: %2").arg(entry.kind, QString::fromUtf8(error.what())));
    co_return false;
  }
  log(QStringLiteral("an undo journal entry of an unknown kind: ") + entry.kind);
  co_return false;
}

// rtnetlink tells of every change; what counts is the way out: the main table's default routes
// and the addresses and state of the other links.
void LinuxNetwork::_watch() {
  // The tunnel works without the monitor, so a failure here is logged and bringUp() still
  // succeeds.
  try {
    _monitor = std::make_unique<RtNetlinkMonitor>();
  } catch (const NetlinkError& error) {
    log(QStringLiteral("network changes are not watched: ") + QString::fromUtf8(error.what()));
    return;
  }
  connect(_monitor.get(), &RtNetlinkMonitor::changed, this, [this] { _settle.start(); });
  _lastFingerprint = _fingerprint();
}

// Sums up the network as sorted lines of text, so that two states can be compared as strings. The
// tunnel's own link, addresses and default routes are left out, as is the loopback link, so the
// engine's own work does not count as a change.
QString LinuxNetwork::_fingerprint() {
  QStringList parts;
  try {
    RtNetlink netlink;
    for (const RtNetlink::Link& link : netlink.links()) {
      if (link.index == _index || link.name == QLatin1String("lo")) continue;
      parts.append(QStringLiteral("link %1 %2 %3").arg(link.index).arg(link.name).arg(link.up));
    }
    for (const int family : {AF_INET, AF_INET6}) {
      for (const RtNetlink::Address& address : netlink.addresses(family)) {
        if (address.interfaceIndex == _index) continue;
        parts.append(QStringLiteral("address %1 %2")
                         .arg(address.interfaceIndex)
                         .arg(address.prefix.toString()));
      }
      for (const RtNetlink::Route& route : netlink.routes(family, RT_TABLE_MAIN)) {
        // Length 0 means a default route. Its gateway, interface and metric all count, so a mere
        // change of metric, which can move traffic to another link, is noticed.
        if (route.destination.length != 0 || route.interfaceIndex == _index) continue;
        parts.append(QStringLiteral("default %1 %2 %3")
                         .arg(route.gateway.toString())
                         .arg(route.interfaceIndex)
                         .arg(route.metric));
      }
    }
  } catch (const NetlinkError& error) {
    // The error's text becomes part of the fingerprint: the same failure twice is no change, but
    // failing and recovering each are.
    parts.append(QString::fromUtf8(error.what()));
  }
  // The order in which the kernel lists things carries no meaning, so it must not make two equal
  // states differ.
  std::sort(parts.begin(), parts.end());
  return parts.join(QLatin1Char('\n'));
}

void LinuxNetwork::_checkChange() {
  const QString now = _fingerprint();
  // A change that reverts before the timer fires, such as an address lost and regained, leaves the
  // fingerprint the same and is not reported.
  if (now == _lastFingerprint) return;
  _lastFingerprint = now;
  log(QStringLiteral("the network changed"));
  emit changed();
}
