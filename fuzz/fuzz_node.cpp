// One node of the service description, with its WireGuard entry.
#include "core/repositories/http_backend_repository.h"
#include "fuzz_support.h"

using Repo = HttpBackendRepository;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<QJsonObject> node = fuzz_support::jsonObjectBody(data, size);
  if (!node) return 0;
  fuzz_support::expectingRejections([&] { Repo::_parseNode(*node); });
  return 0;
}
