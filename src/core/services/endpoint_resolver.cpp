/*
 * Finds an address for a host by asking sources in turn: DNS over HTTPS endpoints, then plain DNS
 * servers over UDP, then a system lookup. A host that already is an IP literal skips the chain.
 * _resolveWireGuardServer is the outer step and falls back to the host name when no source has an
 * answer. The UDP branch writes its own query message, matches the reply against it and reads the
 * address out by hand. The options carry the time limits down to each step.
 */
#include "core/services/endpoint_resolver.h"

#include <QCoro/QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QStringDecoder>
#include <QUdpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <exception>
#include <memory>

#include "core/api/body_limit.h"
#include "core/api/http_client.h"
#include "core/api/reply_errors.h"
#include "core/api/wire_url.h"
#include "core/common/async.h"
#include "core/common/errors.h"
#include "core/common/ordered_pairs.h"
#include "core/config/app_config.h"
#include "core/services/gateway_sign_in.h"
#include "core/services/ipv4_lookup.h"

namespace {

// The fixed DNS header: id, flags and four counts, two bytes each.
constexpr int kHeaderSize = 12;
constexpr quint16 kTypeA = 1;
constexpr quint16 kClassIn = 1;
// The two top bits of a length byte mark a compression pointer, which leaves six bits, so 63 at
// most.
constexpr int kMaxLabel = 63;
constexpr int kMaxName = 255;
// The top bit of the third header byte, set in responses and clear in queries.
constexpr quint8 kResponseFlag = 0x80;

using Reply = std::unique_ptr<QNetworkReply, ReplyDiscarder>;
using Client = QScopedPointer<HttpClient, QScopedPointerDeleteLater>;

// Reads network byte order: 0x01 0x02 gives 258. The casts come first because char may be signed,
// and a byte from 0x80 up would otherwise widen to a negative number. The caller makes sure that
// offset + 1 lies inside the message.
quint16 readUint16(const QByteArray& bytes, int offset) {
  return static_cast<quint16>((static_cast<quint8>(bytes[offset]) << 8) |
                              static_cast<quint8>(bytes[offset + 1]));
}

void appendUint16(QByteArray& bytes, quint16 value) {
  bytes.append(static_cast<char>(value >> 8));
  bytes.append(static_cast<char>(value & 0xff));
}

std::optional<QHostAddress> parseIpLiteral(const QString& text) {
  static const QRegularExpression dottedQuad(
      QStringLiteral(R"(^(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3})"
                     R"((?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)"));
  // QHostAddress alone also takes white space and the shortened forms "1.2.3" or "0x7f.1", which
  // are no addresses for this purpose.
  if (text.contains(QLatin1Char(':'))) {
    QHostAddress address;
    if (text.trimmed() != text || !address.setAddress(text)) return std::nullopt;
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
    return address;
  }
  if (!dottedQuad.match(text).hasMatch()) return std::nullopt;
  return QHostAddress(text);
}

QUrl dohQueryUrl(const QUrl& endpoint, const QString& host) {
  // A parameter already present keeps its place and takes the new value.
  QList<QPair<QString, QString>> items;
  for (const auto& item : QUrlQuery(endpoint).queryItems()) {
    ordered_pairs::set(items, item.first, item.second);
  }
  // For an endpoint with the query "type=AAAA&x=1" the result is "type=A&x=1&name=" followed by
  // the host: type is replaced in place and name is added at the end.
  ordered_pairs::set(items, QStringLiteral("name"), host);
  ordered_pairs::set(items, QStringLiteral("type"), QStringLiteral("A"));
  QUrlQuery query;
  query.setQueryItems(items);
  QUrl url(endpoint);
  url.setQuery(query);
  return url;
}

// Returns the first type A answer whose data is an IP literal. Records of other types, such as a
// CNAME ahead of the address, are passed over. A type that is present but not a number rejects the
// whole document, and _resolveHostViaDoh then moves on to its next endpoint.
std::optional<QString> firstDohAddress(const QJsonDocument& document) {
  if (!document.isObject()) return std::nullopt;
  const QJsonValue answers = document.object().value(QStringLiteral("Answer"));
  if (!answers.isArray()) return std::nullopt;
  const QJsonArray elements = answers.toArray();
  for (const QJsonValue element : elements) {
    if (!element.isObject()) continue;
    const QJsonObject answer = element.toObject();
    const QJsonValue type = answer.value(QStringLiteral("type"));
    if (type.isNull() || type.isUndefined()) continue;
    if (!type.isDouble()) throw FormatError(QStringLiteral("DoH answer type is not a number"));
    if (type.toDouble() != kTypeA) continue;
    const QJsonValue data = answer.value(QStringLiteral("data"));
    const QString text = data.isString() ? data.toString() : data.toVariant().toString();
    if (EndpointResolver::_isIpLiteral(text)) return text;
  }
  return std::nullopt;
}

// Sends one request, with separate limits for sending it and for receiving the whole response. A
// status outside 200 to 299 or an answer without an A record gives nullopt; timeouts, failed
// transfers and malformed bodies throw. The caller goes on to the next endpoint in both cases.
QCoro::Task<std::optional<QString>> queryDoh(HttpClient* client, QUrl url,
                                             EndpointResolverOptions options) {
  QNetworkRequest request(url);
  request.setRawHeader("accept", "application/dns-json, application/json");
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  Reply reply(client->get(request));
  const BodyLimit* limit = new BodyLimit(reply.get(), BodyLimit::kSmall);
  // Declared after reply, so it is destroyed before the reply it points to.
  ReplyPhases phases(reply.get());
  // Opening ends once the connection stands and the request is written, so the connection
  // limit bounds it as well.
  const auto openLimit = std::min(options.dohConnectLimit, options.dohOpenLimit);
  if (!co_await phases.waitUntilSent(openLimit)) {
    throw TimeoutError(QStringLiteral("DoH request not opened in time"));
  }
  // The body is bounded with the head: an answer that trickles in must not stall the chain.
  if (!co_await phases.waitForFinished(options.dohResponseLimit)) {
    throw TimeoutError(QStringLiteral("DoH response not received in time"));
  }
  // Asked before throwIfFailed, so an oversized answer is reported as such and not as a failed
  // transfer.
  if (limit->exceeded()) {
    throw FormatError(QStringLiteral("DoH answer larger than ") +
                      BodyLimit::sizeText(BodyLimit::kSmall));
  }
  reply_errors::throwIfFailed(*reply);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status < 200 || status > 299) co_return std::nullopt;
  QStringDecoder decoder(QStringConverter::Utf8);
  // The type must be QString, not auto: the decoder returns a lazy object, and hasError() has
  // nothing to report until the conversion has run.
  const QString body = decoder(reply->readAll());
  if (decoder.hasError()) throw FormatError(QStringLiteral("DoH body is not valid UTF-8"));
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8(), &parseError);
  if (parseError.error != QJsonParseError::NoError) throw FormatError(parseError.errorString());
  co_return firstDohAddress(document);
}

// Waits for the first datagram from `server`; datagrams from anyone else are dropped unread.
QCoro::Task<std::optional<QByteArray>> firstDatagramFrom(QUdpSocket* udp, QHostAddress server,
                                                         quint16 port,
                                                         std::chrono::milliseconds limit) {
  // The deadline is fixed once, so datagrams from other senders do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The queue is emptied before waiting, because readyRead is not emitted again for datagrams
    // that are already pending.
    while (udp->hasPendingDatagrams()) {
      const QNetworkDatagram datagram = udp->receiveDatagram();
      if (!datagram.isValid()) continue;
      // The conversion flag lets an IPv4-mapped IPv6 sender address equal the plain IPv4 one.
      if (datagram.senderPort() == port &&
          datagram.senderAddress().isEqual(server, QHostAddress::ConvertV4MappedToIPv4)) {
        co_return datagram.data();
      }
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) co_return std::nullopt;
    // The outcome is not needed: after a signal or a timeout the loop drains the socket once more,
    // and the remaining time decides.
    co_await nextSignal(udp, &QUdpSocket::readyRead, remaining);
  }
}

}  // namespace

QCoro::Task<QString> EndpointResolver::_resolveWireGuardServer(QString host, LiNode node,
                                                               EndpointResolverOptions options) {
  const std::optional<QString> answer =
      co_await _defaultWireGuardHostResolver(host, node.doh, node.dnsServers, options);
  // An answer of nothing but white space counts as none, and the caller gets the host name back
  // unchanged.
  if (answer && !answer->trimmed().isEmpty()) co_return answer->trimmed();
  co_return host;
}

// Each source is asked only after the earlier ones gave nothing, so in the worst case their waits
// add up.
QCoro::Task<std::optional<QString>> EndpointResolver::_defaultWireGuardHostResolver(
    QString host, QStringList dohUrls, QStringList dnsServers, EndpointResolverOptions options) {
  if (_isIpLiteral(host)) co_return host;
  if (auto viaDoh = co_await _resolveHostViaDoh(host, dohUrls, options)) co_return viaDoh;
  if (auto viaDns = co_await _resolveHostViaApiDns(host, dnsServers, options)) co_return viaDns;

  const EndpointResolverOptions::SystemLookup lookup =
      options.systemLookup ? options.systemLookup
                           : EndpointResolverOptions::SystemLookup(lookupIpv4);
  QList<QHostAddress> addresses;
  try {
    auto task = lookup(host, options.systemLookupLimit);
    addresses = co_await std::move(task);
  } catch (...) {
    // A failed or late system lookup only means there is no answer.
  }
  if (!addresses.isEmpty()) co_return addresses.first().toString();
  co_return std::nullopt;
}

bool EndpointResolver::_isIpLiteral(const QString& text) {
  return parseIpLiteral(text).has_value();
}

QCoro::Task<std::optional<QString>> EndpointResolver::_resolveHostViaDoh(
    QString host, QStringList dohUrls, EndpointResolverOptions options) {
  if (dohUrls.isEmpty()) co_return std::nullopt;
  // A file set in the options wins, even an empty one; only an unset option falls back to the
  // application's configuration.
  const QString extraCaFile = options.extraCaFile.value_or(AppConfig::current().extraCaFile);
  // One client for every endpoint; deleting it drops its connections.
  Client client(new HttpClient(extraCaFile, nullptr));
  // Endpoints are asked in list order and the first address ends the loop. Entries that are not
  // strict URLs with a host are skipped without a request.
  for (const QString& text : dohUrls) {
    const QUrl endpoint(text, QUrl::StrictMode);
    if (!endpoint.isValid() || endpoint.host().isEmpty()) continue;
    try {
      auto answer = co_await queryDoh(client.get(), wireUrl(dohQueryUrl(endpoint, host)), options);
      if (answer) co_return answer;
    } catch (...) {
      // This endpoint failed; the next one is asked.
    }
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> EndpointResolver::_resolveHostViaApiDns(
    QString host, QStringList dnsServers, EndpointResolverOptions options) {
  // Servers are asked one at a time, each with its own dnsAnswerLimit, so three silent ones cost
  // about three times that limit.
  for (const QString& server : dnsServers) {
    if (auto answer = co_await _queryARecordFromDnsServer(host, server, options)) co_return answer;
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> EndpointResolver::_queryARecordFromDnsServer(
    QString host, QString server, EndpointResolverOptions options) {
  // The server must be given as an IP literal, since a name would itself have to be resolved
  // first.
  const std::optional<QHostAddress> address = parseIpLiteral(server);
  if (!address) co_return std::nullopt;
  // A name that does not fit the wire format would go out garbled; nothing is sent for it.
  if (!_hasValidDnsLabels(host)) co_return std::nullopt;

  // bounded(65536) yields 0 to 65535, the full range of the 16-bit id field. The reply must carry
  // the same id.
  const quint16 id = static_cast<quint16>(QRandomGenerator::securelySeeded().bounded(65536));
  const QByteArray query = _buildDnsQuery(host, id);

  QUdpSocket udp;
  if (!udp.bind(QHostAddress::AnyIPv4, 0)) {
    throw SocketError(QStringLiteral("cannot open a UDP socket: ") + udp.errorString());
  }
  std::optional<QString> answer;
  // A failed send returns -1, so nothing is awaited and the answer stays empty.
  if (udp.writeDatagram(query, *address, options.dnsPort) == query.size()) {
    const std::optional<QByteArray> reply =
        co_await firstDatagramFrom(&udp, *address, options.dnsPort, options.dnsAnswerLimit);
    // The reply must repeat the question that was sent before its records are read.
    if (reply && _answersQuestionOf(*reply, query)) answer = _parseDnsAResponse(*reply, id);
  }
  udp.close();
  co_return answer;
}

// Writes the header, then the name as length-prefixed labels closed by a zero byte, then type and
// class. "ab.c" becomes 2 'a' 'b' 1 'c' 0, six bytes, so the message has 12 + 6 + 4 = 22. The host
// must have passed _hasValidDnsLabels: the mask on the length byte only cuts a label's size down,
// it does not check it.
QByteArray EndpointResolver::_buildDnsQuery(const QString& host, quint16 id) {
  QByteArray message;
  appendUint16(message, id);
  message.append(char(0x01));  // recursion desired
  message.append(char(0x00));
  appendUint16(message, 1);  // QDCOUNT
  appendUint16(message, 0);  // ANCOUNT
  appendUint16(message, 0);  // NSCOUNT
  appendUint16(message, 0);  // ARCOUNT
  for (const QString& label : host.split(QLatin1Char('.'))) {
    const QByteArray bytes = label.toUtf8();
    message.append(static_cast<char>(bytes.size() & 0xff));
    message.append(bytes);
  }
  message.append(char(0x00));
  appendUint16(message, kTypeA);
  appendUint16(message, kClassIn);
  return message;
}

// Steps over the questions, then walks the answer records and returns the first IPv4 address of
// the internet class. Other records are skipped by their data length. A record that does not fit
// in the message ends the walk without an address.
std::optional<QString> EndpointResolver::_parseDnsAResponse(const QByteArray& message, quint16 id) {
  const int length = static_cast<int>(message.size());
  if (length < kHeaderSize) return std::nullopt;
  if (readUint16(message, 0) != id) return std::nullopt;
  // Only a response is an answer; a query sent back at us is not. Truncation and the error code
  // are not looked at: whatever address is present still counts.
  if ((static_cast<quint8>(message[2]) & kResponseFlag) == 0) return std::nullopt;
  const int questions = readUint16(message, 4);
  const int answers = readUint16(message, 6);

  int offset = kHeaderSize;
  for (int i = 0; i < questions; ++i) {
    offset = _skipDnsName(message, offset, length);
    if (offset < 0) return std::nullopt;
    offset += 4;  // QTYPE and QCLASS
    if (offset > length) return std::nullopt;
  }
  for (int i = 0; i < answers; ++i) {
    const int nameEnd = _skipDnsName(message, offset, length);
    // Ten bytes follow the name: type 2, class 2, time to live 4 and data length 2, which is why
    // the length is read at nameEnd + 8.
    if (nameEnd < 0 || length - nameEnd < 10) break;
    const quint16 type = readUint16(message, nameEnd);
    const quint16 klass = readUint16(message, nameEnd + 2);
    const int dataLength = readUint16(message, nameEnd + 8);
    const int next = nameEnd + 10 + dataLength;
    // Must come before the data is read; it guarantees that the four address bytes lie inside the
    // message.
    if (next > length) break;
    if (type == kTypeA && klass == kClassIn && dataLength == 4) {
      const int data = nameEnd + 10;
      return QStringLiteral("%1.%2.%3.%4")
          .arg(static_cast<quint8>(message[data]))
          .arg(static_cast<quint8>(message[data + 1]))
          .arg(static_cast<quint8>(message[data + 2]))
          .arg(static_cast<quint8>(message[data + 3]));
    }
    offset = next;
  }
  return std::nullopt;
}

// Returns the offset just past the name, or -1 if the name runs out of the message. With 2 'a' 'b'
// 1 'c' 0 at offset 12 it goes to 15, then 17, and returns 18. A compression pointer ends the name
// after its two bytes and is not followed. Each step moves forward by at least two, so the loop
// ends whatever the bytes are.
int EndpointResolver::_skipDnsName(const QByteArray& message, int offset, int length) {
  length = std::min(length, static_cast<int>(message.size()));
  while (offset >= 0 && offset < length) {
    const quint8 byte = static_cast<quint8>(message[offset]);
    if (byte == 0) return offset + 1;
    if ((byte & 0xc0) == 0xc0) return offset + 1 < length ? offset + 2 : -1;
    offset += byte + 1;
  }
  return -1;
}

// Compares the question section byte for byte, ignoring letter case, as DNS names do. The id is
// not compared here; _parseDnsAResponse does that.
bool EndpointResolver::_answersQuestionOf(const QByteArray& reply, const QByteArray& query) {
  const int queryLength = static_cast<int>(query.size());
  const int replyLength = static_cast<int>(reply.size());
  if (queryLength < kHeaderSize || replyLength < kHeaderSize) return false;
  if (readUint16(reply, 4) != 1) return false;
  // The question: the name, its type and its class, written out in full in both.
  const int nameEnd = _skipDnsName(query, kHeaderSize, queryLength);
  if (nameEnd < 0 || nameEnd + 4 > queryLength) return false;
  const QByteArray asked = query.mid(kHeaderSize, nameEnd + 4 - kHeaderSize);
  // mid() returns fewer bytes when the reply is too short, which the size comparison below
  // catches.
  const QByteArray echoed = reply.mid(kHeaderSize, asked.size());
  return echoed.size() == asked.size() && echoed.compare(asked, Qt::CaseInsensitive) == 0;
}

// Counts bytes as _buildDnsQuery writes them: "ab.c" takes 1 + 3 + 2 = 6. Sizes are taken after
// UTF-8 encoding, so a label of non-ASCII letters reaches the limit sooner. An empty host, a
// double dot or a trailing dot yields an empty label and is refused, because its zero length byte
// would end the name early.
bool EndpointResolver::_hasValidDnsLabels(const QString& host) {
  int wireLength = 1;  // the closing zero byte
  for (const QString& label : host.split(QLatin1Char('.'))) {
    const qsizetype size = label.toUtf8().size();
    if (size == 0 || size > kMaxLabel) return false;
    wireLength += static_cast<int>(size) + 1;
  }
  return wireLength <= kMaxName;
}
