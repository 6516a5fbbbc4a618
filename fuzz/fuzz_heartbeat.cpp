// Heartbeat replies, notifications included.
#include "core/repositories/backend_parsers.h"
#include "fuzz_support.h"

using fuzz_support::require;
namespace Parsers = backend_parsers;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<QJsonObject> reply = fuzz_support::jsonObjectBody(data, size);
  if (!reply) return 0;
  fuzz_support::expectingRejections([&] {
    const HeartbeatResponse response = Parsers::_parseHeartbeat(*reply);
    // Only a notification carries a message, and a message always has an id.
    if (response.message) {
      require(response.type == HeartbeatReturnType::notification);
      require(!response.message->id.isNull());
    }
  });
  return 0;
}
