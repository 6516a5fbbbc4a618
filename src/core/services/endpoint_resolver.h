#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

#include "core/repositories/backend_records.h"

// Limits and seams of the endpoint resolution; the defaults are the product's, tests shorten the
// limits, move the DNS port and stand in for the system resolver.
struct EndpointResolverOptions {
  using SystemLookup =
      std::function<QCoro::Task<QList<QHostAddress>>(QString host, std::chrono::milliseconds)>;

  std::chrono::milliseconds dohConnectLimit{3000};
  std::chrono::milliseconds dohOpenLimit{4000};      // until the request is on the wire
  std::chrono::milliseconds dohResponseLimit{4000};  // from then until the whole answer
  std::chrono::milliseconds dnsAnswerLimit{2000};
  std::chrono::milliseconds systemLookupLimit{3000};
  quint16 dnsPort = 53;
  // PEM roots trusted besides the system's; none takes AppConfig::current().extraCaFile.
  std::optional<QString> extraCaFile;
  // The IPv4-only system lookup; empty means lookupIpv4.
  SystemLookup systemLookup;
};

// Finds the IPv4 address of a WireGuard endpoint with the resolvers the service hands out with
// the node before the machine's own: its DNS-over-HTTPS endpoints, then its DNS servers asked
// directly over UDP, then the system resolver.
class EndpointResolver {
 public:
  // The address to connect to: the resolved one, else the host unchanged. Raises only when a UDP
  // socket cannot be opened.
  static QCoro::Task<QString> _resolveWireGuardServer(QString host, LiNode node,
                                                      EndpointResolverOptions options = {});

  // The first answer of the chain, or none.
  static QCoro::Task<std::optional<QString>> _defaultWireGuardHostResolver(
      QString host, QStringList dohUrls, QStringList dnsServers,
      EndpointResolverOptions options = {});

  // A plain IPv4 (dotted quad) or IPv6 address text.
  static bool _isIpLiteral(const QString& text);

  static QCoro::Task<std::optional<QString>> _resolveHostViaDoh(
      QString host, QStringList dohUrls, EndpointResolverOptions options = {});
  static QCoro::Task<std::optional<QString>> _resolveHostViaApiDns(
      QString host, QStringList dnsServers, EndpointResolverOptions options = {});
  // One A query in one datagram; none for no usable answer in time. Raises SocketError only
  // when the socket cannot be opened.
  static QCoro::Task<std::optional<QString>> _queryARecordFromDnsServer(
      QString host, QString server, EndpointResolverOptions options = {});

  // An RFC 1035 A/IN query with recursion desired, without name compression.
  static QByteArray _buildDnsQuery(const QString& host, quint16 id);
  // The first A/IN record of a reply to query `id`, or none.
  static std::optional<QString> _parseDnsAResponse(const QByteArray& message, quint16 id);
  // The offset just behind the encoded name at `offset`, or -1 when it runs past `length`.
  static int _skipDnsName(const QByteArray& message, int offset, int length);
  // True when `reply` asks back the question of `query` (names compared without regard to ASCII
  // case, as resolvers may echo them): an answer for another name is no answer to ours.
  static bool _answersQuestionOf(const QByteArray& reply, const QByteArray& query);
  // False for a host that cannot be written as a DNS name: an empty label, a label over 63
  // bytes, or a name over 255 bytes.
  static bool _hasValidDnsLabels(const QString& host);
};
