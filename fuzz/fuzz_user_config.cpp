// The user's configuration reply, through the envelope as the sign-in reads it.
#include "core/repositories/backend_parsers.h"
#include "fuzz_support.h"

namespace Parsers = backend_parsers;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<QJsonObject> reply = fuzz_support::jsonObjectBody(data, size);
  if (!reply) return 0;
  fuzz_support::expectingRejections([&] {
    Parsers::_parseUserConfig(Parsers::_unwrapData(*reply, QStringLiteral("user config")));
  });
  fuzz_support::expectingRejections([&] { Parsers::_parseUserConfig(*reply); });
  return 0;
}
