/*
 * Configures a WireGuard interface and reads its peer counters by generic netlink messages to the
 * kernel. Both entry points check their input, then build a GenericChannel, which opens the socket
 * and resolves the family id that their messages carry as type. start() writes the headers, the
 * callers append attributes behind them, and the channel runs the request. configure() spreads a
 * long allowed-IP list over several messages, of which the first resets the device's peers and the
 * later ones extend the new peer. peerStatistics() folds the dump's peers into one result.
 */
#include "engine/linux/kernel_wireguard.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "engine/linux/netlink_channel.h"

using namespace netlink_channel;

namespace kernel_wireguard {
namespace {

// Allowed IPs per WG_CMD_SET_DEVICE message, keeping every message well below the socket's limit;
// later messages add to the peer's list.
constexpr qsizetype kAllowedIpsPerMessage = 256;

// A generic netlink socket with the "wireguard" family's id resolved.
struct GenericChannel {
  Channel channel;
  // Zero means unresolved; the constructor throws rather than leave it so, because start() uses it
  // as the message type.
  uint16_t family = 0;

  explicit GenericChannel(const QString& what)
      : channel(NETLINK_GENERIC, what + QStringLiteral(" (opening a generic netlink socket)")) {
    const QString lookup = what + QStringLiteral(" (looking up the kernel's WireGuard family)");
    Request request;
    nlmsghdr* header = request.header();
    header->nlmsg_type = GENL_ID_CTRL;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header->nlmsg_seq = channel.nextSequence();
    auto* genl = request.putExtra<genlmsghdr>();
    genl->cmd = CTRL_CMD_GETFAMILY;
    genl->version = 1;
    mnl_attr_put_strz(header, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
    channel.run(
        header,
        [&](const nlmsghdr* message) {
          forEachAttribute(message, sizeof(genlmsghdr), [&](const nlattr* attribute) {
            // The size is validated first because mnl_attr_get_u16 reads the payload without
            // checking its length.
            if (mnl_attr_get_type(attribute) == CTRL_ATTR_FAMILY_ID &&
                mnl_attr_validate(attribute, MNL_TYPE_U16) == 0)
              family = mnl_attr_get_u16(attribute);
          });
        },
        lookup);
    if (!family) throw NetlinkError(ENOENT, lookup);
  }

  // Attributes must be put after this call, since they are appended behind the two headers written
  // here. The flags are added to request and acknowledge, for example NLM_F_DUMP for a read.
  void start(Request& request, uint8_t command, uint16_t flags) {
    nlmsghdr* header = request.header();
    header->nlmsg_type = family;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    header->nlmsg_seq = channel.nextSequence();
    auto* genl = request.putExtra<genlmsghdr>();
    genl->cmd = command;
    genl->version = WG_GENL_VERSION;
  }
};

}  // namespace

void configure(const QString& interfaceName, const WireGuardSettings& settings) {
  const QString what = QStringLiteral("Configuring WireGuard interface %1").arg(interfaceName);
  const QByteArray name = interfaceNameBytes(interfaceName);
  // The key attributes below copy WG_KEY_LEN bytes whatever the arrays hold, so a shorter key
  // would be read past its end. The keepalive is later cast to 16 bits, where 65536 would turn
  // into 0, which means off.
  if (!validInterfaceName(name) || settings.privateKey.size() != WG_KEY_LEN ||
      settings.peerPublicKey.size() != WG_KEY_LEN || settings.persistentKeepalive < 0 ||
      settings.persistentKeepalive > 0xffff)
    throw NetlinkError(EINVAL, what);
  // The whole list is checked before the first message, so that a bad prefix far down cannot leave
  // the device half configured.
  for (const IpPrefix& prefix : settings.allowedIps) {
    if (prefix.address.isNull() || prefix.length < 0 || prefix.length > prefix.address.bits())
      throw NetlinkError(EINVAL, what);
  }

  GenericChannel generic(what);
  qsizetype next = 0;
  // The body runs at least once, so an empty list still sets the key and the peer. With 600
  // prefixes it sends 256, 256 and 88.
  do {
    const bool first = next == 0;
    const qsizetype count = std::min(kAllowedIpsPerMessage, settings.allowedIps.size() - next);
    // An IPv6 allowed IP takes 40 bytes of attributes.
    Request request(1024 + static_cast<size_t>(count) * 48);
    generic.start(request, WG_CMD_SET_DEVICE, 0);
    nlmsghdr* header = request.header();
    mnl_attr_put_strz(header, WGDEVICE_A_IFNAME, name.constData());
    if (first) {
      mnl_attr_put(header, WGDEVICE_A_PRIVATE_KEY, WG_KEY_LEN, settings.privateKey.constData());
      // Only the first message may carry this flag: repeated later, it would drop the peer
      // together with the allowed IPs already sent.
      mnl_attr_put_u32(header, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
      // Always sent, so that a mark of an earlier configuration goes when this one has none.
      mnl_attr_put_u32(header, WGDEVICE_A_FWMARK, settings.fwmark);
    }
    nlattr* peers = mnl_attr_nest_start(header, WGDEVICE_A_PEERS);
    // The peer is an element of a list, so its attribute type has no meaning and is 0; the same
    // goes for the allowed IPs below.
    nlattr* peer = mnl_attr_nest_start(header, 0);
    mnl_attr_put(header, WGPEER_A_PUBLIC_KEY, WG_KEY_LEN, settings.peerPublicKey.constData());
    if (first) {
      // Empties the peer's list before this message's entries go in. Later messages leave the flag
      // out, which makes theirs add up.
      mnl_attr_put_u32(header, WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS);
      const IpAddress& address = settings.endpointAddress;
      // A null address takes neither branch: no endpoint is sent, and the peer is unreachable
      // until it contacts the device itself.
      if (address.isV4()) {
        sockaddr_in endpoint = {};
        endpoint.sin_family = AF_INET;
        endpoint.sin_port = htons(settings.endpointPort);
        memcpy(&endpoint.sin_addr, address.bytes().data(), sizeof(endpoint.sin_addr));
        mnl_attr_put(header, WGPEER_A_ENDPOINT, sizeof(endpoint), &endpoint);
      } else if (address.isV6()) {
        sockaddr_in6 endpoint = {};
        endpoint.sin6_family = AF_INET6;
        endpoint.sin6_port = htons(settings.endpointPort);
        memcpy(&endpoint.sin6_addr, address.bytes().data(), sizeof(endpoint.sin6_addr));
        mnl_attr_put(header, WGPEER_A_ENDPOINT, sizeof(endpoint), &endpoint);
      }
      mnl_attr_put_u16(header, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                       static_cast<uint16_t>(settings.persistentKeepalive));
    } else {
      // Only add to the peer the first message made; never create one here.
      mnl_attr_put_u32(header, WGPEER_A_FLAGS, WGPEER_F_UPDATE_ONLY);
    }
    nlattr* allowedIps = mnl_attr_nest_start(header, WGPEER_A_ALLOWEDIPS);
    for (qsizetype i = next; i < next + count; ++i) {
      const IpPrefix prefix = settings.allowedIps.at(i).network();
      nlattr* allowedIp = mnl_attr_nest_start(header, 0);
      mnl_attr_put_u16(header, WGALLOWEDIP_A_FAMILY, prefix.isV4() ? AF_INET : AF_INET6);
      mnl_attr_put(header, WGALLOWEDIP_A_IPADDR, prefix.isV4() ? 4 : 16,
                   prefix.address.bytes().data());
      mnl_attr_put_u8(header, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(prefix.length));
      mnl_attr_nest_end(header, allowedIp);
    }
    // The nests close from the inside out, as closing one writes its length up to the current end
    // of the message.
    mnl_attr_nest_end(header, allowedIps);
    mnl_attr_nest_end(header, peer);
    mnl_attr_nest_end(header, peers);
    // If this throws, what the earlier messages set stays in force.
    generic.channel.run(header, nullptr, what);
    next += count;
  } while (next < settings.allowedIps.size());
}

WireGuardPeerStatistics peerStatistics(const QString& interfaceName) {
  const QString what =
      QStringLiteral("Reading the peer statistics of WireGuard interface %1").arg(interfaceName);
  const QByteArray name = interfaceNameBytes(interfaceName);
  if (!validInterfaceName(name)) throw NetlinkError(EINVAL, what);
  GenericChannel generic(what);
  Request request;
  generic.start(request, WG_CMD_GET_DEVICE, NLM_F_DUMP);
  mnl_attr_put_strz(request.header(), WGDEVICE_A_IFNAME, name.constData());
  // Kept outside the handler because a dump can arrive as several messages, and the sums and the
  // maximum must run across them.
  WireGuardPeerStatistics statistics;
  generic.channel.run(
      request.header(),
      [&](const nlmsghdr* message) {
        forEachAttribute(message, sizeof(genlmsghdr), [&](const nlattr* attribute) {
          if (mnl_attr_get_type(attribute) != WGDEVICE_A_PEERS) return;
          forEachNested(attribute, [&](const nlattr* peer) {
            forEachNested(peer, [&](const nlattr* field) {
              switch (mnl_attr_get_type(field)) {
                case WGPEER_A_LAST_HANDSHAKE_TIME: {
                  // The return leaves only this field's lambda; the remaining fields are still
                  // visited. The value is copied out because netlink aligns payloads to 4 bytes,
                  // less than a 64-bit member may need.
                  if (mnl_attr_get_payload_len(field) < sizeof(__kernel_timespec)) return;
                  __kernel_timespec time;
                  memcpy(&time, mnl_attr_get_payload(field), sizeof(time));
                  statistics.lastHandshake =
                      std::max<qint64>(statistics.lastHandshake, time.tv_sec);
                  break;
                }
                case WGPEER_A_RX_BYTES:
                  if (mnl_attr_validate(field, MNL_TYPE_U64) == 0)
                    statistics.rxBytes += mnl_attr_get_u64(field);
                  break;
                case WGPEER_A_TX_BYTES:
                  if (mnl_attr_validate(field, MNL_TYPE_U64) == 0)
                    statistics.txBytes += mnl_attr_get_u64(field);
                  break;
                default:
                  break;
              }
            });
          });
        });
      },
      what);
  return statistics;
}

}  // namespace kernel_wireguard
