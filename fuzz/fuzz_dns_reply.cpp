// DNS replies from the service's resolvers, and the query built from a node's host name.
#include "core/services/endpoint_resolver.h"
#include "fuzz_support.h"

using fuzz_support::require;

namespace {

// The seeds carry this id; libFuzzer's comparison tracing finds it for new inputs as well.
constexpr quint16 kQueryId = 0x1234;

}  // namespace

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray message = fuzz_support::bytes(data, size);
  const int length = static_cast<int>(message.size());

  const std::optional<QString> address = EndpointResolver::_parseDnsAResponse(message, kQueryId);
  if (address) require(EndpointResolver::_isIpLiteral(*address));

  // Names at any offset and within any length: the end is behind the offset and inside both.
  if (size >= 2) {
    const int offset = data[0] % (length + 1);
    const int limit = data[1] % (length + 2);
    const int end = EndpointResolver::_skipDnsName(message, offset, limit);
    require(end == -1 || (end > offset && end <= std::min(limit, length)));
  }

  // The same bytes as a host name: a name that passes the label check encodes to a question that
  // the reply parser walks exactly.
  const QString host = QString::fromUtf8(message);
  if (EndpointResolver::_hasValidDnsLabels(host)) {
    const QByteArray query = EndpointResolver::_buildDnsQuery(host, kQueryId);
    const int queryLength = static_cast<int>(query.size());
    require(EndpointResolver::_skipDnsName(query, 12, queryLength) == queryLength - 4);
    require(!EndpointResolver::_parseDnsAResponse(query, kQueryId));
  }
  EndpointResolver::_isIpLiteral(host);
  return 0;
}
