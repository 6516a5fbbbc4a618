// The engine's local-socket protocol, read in both directions: an answer (its result also as the
// tunnel's statistics) or event line as the client reads it and a request line as an engine host
// reads it. A request read back is encoded again and must read the same.
#include "core/models/tunnel_statistics.h"
#include "core/services/local_socket_transport.h"
#include "engine/engine_host.h"
#include "fuzz_support.h"

using fuzz_support::require;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray line = fuzz_support::bytes(data, size);
  if (const auto answer = LocalSocketTransport::parseAnswer(line); answer && answer->error) {
    answer->error->text();
  } else if (answer) {
    // Any result may be read as the tunnel's statistics: it is taken or rejected, nothing else.
    fuzz_support::expectingRejections(
        [&] { TunnelStatistics::fromChannelAnswer(answer->result).toJson(); });
  }
  if (const auto event = LocalSocketTransport::parseEvent(line)) {
    require(!event->data.contains(QStringLiteral("event")));
  }
  const std::optional<EngineHost::Request> request = EngineHost::parseRequest(line);
  if (!request) return 0;
  const QByteArray again =
      LocalSocketTransport::encodeRequest(request->id, request->method, request->args);
  const std::optional<EngineHost::Request> reread = EngineHost::parseRequest(again.trimmed());
  require(reread.has_value());
  require(reread->id == request->id && reread->method == request->method);
  require(reread->args.has_value() == request->args.has_value());
  if (request->args) require(reread->args->keys() == request->args->keys());
  return 0;
}
