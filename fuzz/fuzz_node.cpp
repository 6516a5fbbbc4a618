// One node of the service description, with its WireGuard entry.
#include "core/repositories/backend_parsers.h"
#include "fuzz_support.h"

namespace Parsers = backend_parsers;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<QJsonObject> node = fuzz_support::jsonObjectBody(data, size);
  if (!node) return 0;
  fuzz_support::expectingRejections([&] { Parsers::_parseNode(*node); });
  return 0;
}
