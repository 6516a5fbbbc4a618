// RtNetlink's routes and policy rules; its links and addresses are in netlink.cpp.
#include "engine/linux/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <QtGlobal>
#include <algorithm>
#include <cerrno>

#include "engine/linux/netlink_channel.h"
#include "engine/linux/rtnetlink_socket.h"

using namespace netlink_channel;
using namespace rtnetlink;

namespace {

// Unicast leaves the switch and shares the final return, so a value outside the four enumerators
// would also be sent as RTN_UNICAST.
unsigned char rtmType(RtNetlink::Route::Type type) {
  switch (type) {
    case RtNetlink::Route::Type::unicast:
      break;
    case RtNetlink::Route::Type::unreachable:
      return RTN_UNREACHABLE;
    case RtNetlink::Route::Type::blackhole:
      return RTN_BLACKHOLE;
    case RtNetlink::Route::Type::throwRoute:
      return RTN_THROW;
  }
  return RTN_UNICAST;
}

// The inverse of rtmType for dumps. Kernel types without an enumerator here, such as RTN_LOCAL or
// RTN_BROADCAST, give nullopt, and routes() leaves those entries out.
std::optional<RtNetlink::Route::Type> routeType(unsigned char type) {
  switch (type) {
    case RTN_UNICAST:
      return RtNetlink::Route::Type::unicast;
    case RTN_UNREACHABLE:
      return RtNetlink::Route::Type::unreachable;
    case RTN_BLACKHOLE:
      return RtNetlink::Route::Type::blackhole;
    case RTN_THROW:
      return RtNetlink::Route::Type::throwRoute;
    default:
      return std::nullopt;
  }
}

// Builds the route part of error texts in the style of ip route. Unicast gets no type word, and a
// null gateway or an interface index of 0 is left out, while table and metric are shown even when
// 0.
QString routeText(const RtNetlink::Route& route) {
  QString text;
  switch (route.type) {
    case RtNetlink::Route::Type::unicast:
      break;
    case RtNetlink::Route::Type::unreachable:
      text = QStringLiteral("unreachable ");
      break;
    case RtNetlink::Route::Type::blackhole:
      text = QStringLiteral("blackhole ");
      break;
    case RtNetlink::Route::Type::throwRoute:
      text = QStringLiteral("throw ");
      break;
  }
  text += route.destination.toString();
  if (!route.gateway.isNull()) text += QStringLiteral(" via ") + route.gateway.toString();
  if (route.interfaceIndex) text += QStringLiteral(" dev #%1").arg(route.interfaceIndex);
  return text + QStringLiteral(" table %1 metric %2").arg(route.table).arg(route.metric);
}

bool validRoute(const RtNetlink::Route& route) {
  // IPv4 refuses a path for a route that only refuses packets, IPv6 ignores it: refused for both.
  const bool refusing = route.type != RtNetlink::Route::Type::unicast;
  return validPrefix(route.destination) &&
         (route.gateway.isNull() ||
          (!refusing && route.gateway.family() == route.destination.address.family())) &&
         !(refusing && route.interfaceIndex);
}

// Fills an rtmsg and the route's attributes; metric and protocol 0 mean "any" when deleting.
void putRoute(Request& request, const RtNetlink::Route& route, bool adding) {
  // The kernel refuses an IPv4 destination with bits set beyond its prefix length, so the network
  // form is sent instead of the address as given.
  const IpPrefix destination = route.destination.network();
  const int family = familyOf(destination.address);
  // The rtmsg has to be appended before the first attribute, because the kernel expects it
  // directly after the netlink header and reads attributes from behind it.
  auto* message = request.putExtra<rtmsg>();
  message->rtm_family = static_cast<unsigned char>(family);
  message->rtm_dst_len = static_cast<unsigned char>(destination.length);
  // Tables above 255 exist only in RTA_TABLE.
  message->rtm_table =
      static_cast<unsigned char>(route.table < 256 ? route.table : RT_TABLE_UNSPEC);
  message->rtm_protocol = route.protocol;
  message->rtm_type = rtmType(route.type);
  if (adding) {
    // As ip route does: only an IPv4 route onto an interface is confined to its link.
    const bool onLink = family == AF_INET && route.type == RtNetlink::Route::Type::unicast &&
                        route.gateway.isNull();
    message->rtm_scope = onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  } else {
    message->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  nlmsghdr* header = request.header();
  // Sent for small tables too, as the kernel takes this attribute over the header byte. Table 300
  // goes out as rtm_table 0 (RT_TABLE_UNSPEC) with RTA_TABLE 300; table 254 is in both places.
  mnl_attr_put_u32(header, RTA_TABLE, route.table);
  // A default route is expressed by rtm_dst_len 0 and no RTA_DST.
  if (destination.length > 0) putAddress(header, RTA_DST, destination.address);
  if (!route.gateway.isNull()) putAddress(header, RTA_GATEWAY, route.gateway);
  if (route.interfaceIndex) mnl_attr_put_u32(header, RTA_OIF, route.interfaceIndex);
  // Adding states the metric even when it is 0. Deleting leaves a 0 out, since the missing
  // attribute is what makes the kernel accept a route of any metric.
  if (adding || route.metric) mnl_attr_put_u32(header, RTA_PRIORITY, route.metric);
}

}  // namespace

// NLM_F_EXCL makes the kernel answer EEXIST when the route is already there, instead of changing
// it, and that reaches the caller as a NetlinkError. No data messages are expected, so run() gets
// no callback and just waits for the acknowledgement.
void RtNetlink::addRoute(const Route& route) {
  const QString what = QStringLiteral("Adding route %1").arg(routeText(route));
  if (!validRoute(route)) throw NetlinkError(EINVAL, what);
  Request request;
  _socket->start(request, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  putRoute(request, route, true);
  _socket->channel.run(request.header(), nullptr, what);
}

// Returns false when the kernel answers ESRCH, its errno for no matching route; other failures
// throw. With metric 0 the match may be a route of any metric, so a caller that means one
// particular route has to give its metric.
bool RtNetlink::deleteRoute(const Route& route) {
  const QString what = QStringLiteral("Deleting route %1").arg(routeText(route));
  if (!validRoute(route)) throw NetlinkError(EINVAL, what);
  Request request;
  _socket->start(request, RTM_DELROUTE, 0);
  putRoute(request, route, false);
  return _socket->runUnlessAbsent(request, ESRCH, what);
}

// Dumps the family's routes and filters them here. For each message the rtmsg supplies first
// values, which the attributes then refine, so the defaults have to be set before the attribute
// walk.
QList<RtNetlink::Route> RtNetlink::routes(int family, quint32 table) {
  const QString what =
      QStringLiteral("Reading the %1 routes of table %2").arg(familyText(family)).arg(table);
  requireFamily(family, what);
  Request request;
  _socket->start(request, RTM_GETROUTE, NLM_F_DUMP);
  request.putExtra<rtmsg>()->rtm_family = static_cast<unsigned char>(family);
  QList<Route> found;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        const auto* header = headerOf<rtmsg>(message, RTM_NEWROUTE);
        if (!header) return;
        // RTM_F_CLONED marks cached copies of routes, which are not configured entries of a table.
        if (header->rtm_family != family || (header->rtm_flags & RTM_F_CLONED)) return;
        const std::optional<Route::Type> type = routeType(header->rtm_type);
        if (!type) return;
        Route route;
        route.type = *type;
        // The dump has no RTA_DST for a default route, so the destination starts as the family's
        // any address and takes its length from the header. A default route keeps that address;
        // others have it replaced below.
        route.destination = anyOf(family);
        route.destination.length = header->rtm_dst_len;
        route.protocol = header->rtm_protocol;
        // This byte cannot hold a table above 255. For table 300 the real number comes from
        // RTA_TABLE, which overwrites it during the walk.
        route.table = header->rtm_table;
        forEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
          switch (mnl_attr_get_type(attribute)) {
            case RTA_DST:
              // An attribute too short for the family gives a null address, which must not replace
              // the any address set above.
              if (const IpAddress address = attributeAddress(attribute, family); !address.isNull())
                route.destination.address = address;
              break;
            case RTA_GATEWAY:
              route.gateway = attributeAddress(attribute, family);
              break;
            case RTA_OIF:
              if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
                route.interfaceIndex = static_cast<int>(mnl_attr_get_u32(attribute));
              break;
            case RTA_PRIORITY:
              if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
                route.metric = mnl_attr_get_u32(attribute);
              break;
            case RTA_TABLE:
              if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
                route.table = mnl_attr_get_u32(attribute);
              break;
            case RTA_MULTIPATH: {
              // A multipath route is reported by its first next hop.
              const size_t length = mnl_attr_get_payload_len(attribute);
              // The payload is a row of rtnexthop records, each followed by its own attributes,
              // with rtnh_len covering both.
              const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(attribute));
              // The payload length is tested first, because rtnh_len may be read only if a whole
              // record is there. The other two tests keep the walk below from ending before it
              // starts or running past the payload. On failure the route is still kept, just
              // without this hop.
              if (length < sizeof(rtnexthop) || hop->rtnh_len < sizeof(rtnexthop) ||
                  hop->rtnh_len > length)
                break;
              // An interface or gateway already found at the top level of the message is not
              // overwritten by the hop's.
              if (!route.interfaceIndex) route.interfaceIndex = hop->rtnh_ifindex;
              const char* start = reinterpret_cast<const char*>(hop);
              // For an IPv4 hop holding just a gateway, the record takes 8 bytes and the attribute
              // 8, so rtnh_len is 16 and the walk covers bytes 8 to 16. Later hops lie beyond that
              // and are not looked at.
              forEachAttribute(
                  start + RTNH_LENGTH(0), start + hop->rtnh_len, [&](const nlattr* inner) {
                    if (mnl_attr_get_type(inner) == RTA_GATEWAY && route.gateway.isNull())
                      route.gateway = attributeAddress(inner, family);
                  });
              break;
            }
            default:
              break;
          }
        });
        // IPv6 reports refusing routes with the loopback interface. validRoute rejects an
        // interface on such a route, so without this a route read here could not be handed to
        // deleteRoute.
        if (route.type != Route::Type::unicast) route.interfaceIndex = 0;
        // Without strict checking the kernel dumps every table; keep the one asked for.
        if (route.table == table) found.append(route);
      },
      what);
  return found;
}

// Looks at the main table alone and drops refusing defaults, which lead nowhere. The sort is
// stable, so routes of equal metric stay in the kernel's order: metrics 100, 50, 100 become 50,
// then the two 100s as they were dumped.
QList<RtNetlink::Route> RtNetlink::defaultRoutes(int family) {
  QList<Route> found;
  for (const Route& route : routes(family, RT_TABLE_MAIN)) {
    if (route.destination.length == 0 && route.type == Route::Type::unicast) found.append(route);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Route& a, const Route& b) { return a.metric < b.metric; });
  return found;
}

// The default route with the lowest metric, or nullopt when the main table has none for the
// family.
std::optional<RtNetlink::Route> RtNetlink::defaultRoute(int family) {
  const QList<Route> found = defaultRoutes(family);
  if (found.isEmpty()) return std::nullopt;
  return found.first();
}

namespace {

// The form in which the kernel reports a rule back.
RtNetlink::Rule normalized(RtNetlink::Rule rule) {
  // A prefix of length 0 matches every address, just as a missing destination does, and rules()
  // reads it back as missing. Both must have one form, or deleteRule would not recognise the rule.
  if (rule.destination) {
    if (rule.destination->length == 0) {
      rule.destination.reset();
    } else {
      rule.destination = rule.destination->network();
    }
  }
  // For a nonzero mark without a mask the kernel assumes the full mask and reports it, so mark
  // 0x10 with mask 0xffffffff becomes mark 0x10 with mask 0. With mark 0 the mask stays:
  // 0/0xffffffff selects unmarked packets, which is not the same as no mark selector.
  if (rule.fwmark != 0 && rule.fwmask == 0xffffffffu) rule.fwmask = 0;
  return rule;
}

// Callers pass the rule as they were given it, before normalized(), so errors show the caller's
// own values. An inverted rule with mark 16, table 300 and priority 100 reads "not fwmark 0x10
// lookup 300 priority 100", followed by the family.
QString ruleText(const RtNetlink::Rule& rule) {
  QString text = rule.invert ? QStringLiteral("not ") : QString();
  if (rule.destination) text += QStringLiteral("to %1 ").arg(rule.destination->toString());
  if (rule.fwmark || rule.fwmask) {
    text += QStringLiteral("fwmark 0x%1").arg(rule.fwmark, 0, 16);
    if (rule.fwmask) text += QStringLiteral("/0x%1").arg(rule.fwmask, 0, 16);
    text += QLatin1Char(' ');
  }
  text += QStringLiteral("lookup %1").arg(rule.table);
  if (rule.suppressPrefixLength >= 0)
    text += QStringLiteral(" suppress_prefixlength %1").arg(rule.suppressPrefixLength);
  if (rule.priority) text += QStringLiteral(" priority %1").arg(rule.priority);
  return text + QStringLiteral(" (%1)").arg(familyText(rule.family));
}

// Throws EINVAL before anything is sent. A suppressPrefixLength of -1 means none, otherwise it
// must lie within 0 to 32 for IPv4 or 0 to 128 for IPv6. Table 0 is refused because rules() uses
// it for rules that do not look up a table.
void checkRule(const RtNetlink::Rule& rule, const QString& what) {
  requireFamily(rule.family, what);
  const int bits = rule.family == AF_INET ? 32 : 128;
  const bool destinationFits =
      !rule.destination ||
      (validPrefix(*rule.destination) && familyOf(rule.destination->address) == rule.family);
  if (!destinationFits || rule.table == 0 || rule.suppressPrefixLength < -1 ||
      rule.suppressPrefixLength > bits)
    throw NetlinkError(EINVAL, what);
}

// Fills a fib_rule_hdr and the rule's attributes (of a normalized rule).
void putRule(Request& request, const RtNetlink::Rule& rule, bool withPriority) {
  auto* header = request.putExtra<fib_rule_hdr>();
  header->family = static_cast<unsigned char>(rule.family);
  // This relies on normalized() having removed a zero-length destination: dst_len is nonzero
  // exactly when FRA_DST is sent below.
  header->dst_len = static_cast<unsigned char>(rule.destination ? rule.destination->length : 0);
  header->table = static_cast<unsigned char>(rule.table < 256 ? rule.table : RT_TABLE_UNSPEC);
  header->action = FR_ACT_TO_TBL;
  header->flags = rule.invert ? FIB_RULE_INVERT : 0;
  nlmsghdr* message = request.header();
  // Without this attribute the kernel chooses the priority itself, which is what addRule wants for
  // priority 0.
  if (withPriority) mnl_attr_put_u32(message, FRA_PRIORITY, rule.priority);
  mnl_attr_put_u32(message, FRA_TABLE, rule.table);
  // The mark is sent even when 0 if there is a mask, so that a rule for unmarked packets keeps its
  // selector.
  if (rule.fwmark || rule.fwmask) mnl_attr_put_u32(message, FRA_FWMARK, rule.fwmark);
  if (rule.fwmask) mnl_attr_put_u32(message, FRA_FWMASK, rule.fwmask);
  if (rule.suppressPrefixLength >= 0)
    mnl_attr_put_u32(message, FRA_SUPPRESS_PREFIXLEN,
                     static_cast<uint32_t>(rule.suppressPrefixLength));
  if (rule.destination) putAddress(message, FRA_DST, rule.destination->address);
  mnl_attr_put_u8(message, FRA_PROTOCOL, rule.protocol);
}

}  // namespace

// The rule is sent in normalized form, and NLM_F_EXCL makes an identical existing rule fail with
// EEXIST instead of being added twice.
void RtNetlink::addRule(const Rule& rule) {
  const QString what = QStringLiteral("Adding rule %1").arg(ruleText(rule));
  checkRule(rule, what);
  Request request;
  _socket->start(request, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  putRule(request, normalized(rule), rule.priority != 0);
  _socket->channel.run(request.header(), nullptr, what);
}

bool RtNetlink::deleteRule(const Rule& rule) {
  const QString what = QStringLiteral("Deleting rule %1").arg(ruleText(rule));
  checkRule(rule, what);
  // The kernel picks the rule to delete by the selectors it is given, ignoring others (such as
  // "not"): the exact rule is found first, and named by its priority too.
  const Rule wanted = normalized(rule);
  std::optional<Rule> match;
  // rules() completes its own dump on the same socket before the delete request is started, as the
  // channel runs one request at a time.
  for (const Rule& candidate : rules(rule.family)) {
    Rule compared = candidate;
    // Priority 0 in the wanted rule stands for any. If otherwise equal rules exist at 100 and 200,
    // the first in the dump is taken, and match keeps that candidate's real priority for the
    // request.
    if (wanted.priority == 0) compared.priority = 0;
    if (compared == wanted) {
      match = candidate;
      break;
    }
  }
  if (!match) return false;
  Request request;
  _socket->start(request, RTM_DELRULE, 0);
  putRule(request, *match, true);
  // ENOENT: gone since the dump.
  return _socket->runUnlessAbsent(request, ENOENT, what);
}

// Rules come back normalized, so deleteRule can compare them directly with a normalized request.
QList<RtNetlink::Rule> RtNetlink::rules(int family) {
  const QString what = QStringLiteral("Listing the %1 rules").arg(familyText(family));
  requireFamily(family, what);
  Request request;
  _socket->start(request, RTM_GETRULE, NLM_F_DUMP);
  request.putExtra<fib_rule_hdr>()->family = static_cast<unsigned char>(family);
  QList<Rule> found;
  _socket->channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        const auto* header = headerOf<fib_rule_hdr>(message, RTM_NEWRULE);
        if (!header) return;
        if (header->family != family) return;
        Rule rule;
        rule.family = family;
        rule.table = header->table;
        rule.invert = (header->flags & FIB_RULE_INVERT) != 0;
        rule.protocol = RTPROT_UNSPEC;  // what the kernel gives a rule added without one
        // The destination exists just for a nonzero length; FRA_DST below fills in its address and
        // is ignored when there is no destination.
        if (header->dst_len > 0) {
          rule.destination = anyOf(family);
          rule.destination->length = header->dst_len;
        }
        forEachAttribute(message, sizeof(fib_rule_hdr), [&](const nlattr* attribute) {
          const uint16_t type = mnl_attr_get_type(attribute);
          // Protocol and destination are handled before the 32-bit check below, which a one-byte
          // protocol or a 16-byte IPv6 address would fail.
          if (type == FRA_PROTOCOL) {
            if (mnl_attr_validate(attribute, MNL_TYPE_U8) == 0)
              rule.protocol = mnl_attr_get_u8(attribute);
            return;
          }
          if (type == FRA_DST) {
            const IpAddress address = attributeAddress(attribute, family);
            if (rule.destination && !address.isNull()) rule.destination->address = address;
            return;
          }
          if (mnl_attr_validate(attribute, MNL_TYPE_U32) != 0) return;
          const quint32 value = mnl_attr_get_u32(attribute);
          switch (type) {
            case FRA_PRIORITY:
              rule.priority = value;
              break;
            case FRA_TABLE:
              rule.table = value;
              break;
            case FRA_FWMARK:
              rule.fwmark = value;
              break;
            case FRA_FWMASK:
              rule.fwmask = value;
              break;
            case FRA_SUPPRESS_PREFIXLEN:
              // The kernel reports a rule without this setting as 0xffffffff, which the cast turns
              // into -1, the value for none.
              rule.suppressPrefixLength = static_cast<int>(value);
              break;
            default:
              break;
          }
        });
        // Rules with another action, such as goto or blackhole, are still listed, but with table
        // 0. checkRule refuses that table, so such an entry cannot be passed back to addRule or
        // deleteRule.
        if (header->action != FR_ACT_TO_TBL) rule.table = 0;
        found.append(normalized(rule));
      },
      what);
  return found;
}
