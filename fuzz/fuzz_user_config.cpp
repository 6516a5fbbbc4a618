// The user's configuration reply, through the envelope as the sign-in reads it.
#include "core/repositories/http_backend_repository.h"
#include "fuzz_support.h"

using Repo = HttpBackendRepository;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<QJsonObject> reply = fuzz_support::jsonObjectBody(data, size);
  if (!reply) return 0;
  fuzz_support::expectingRejections(
      [&] { Repo::_parseUserConfig(Repo::_unwrapData(*reply, QStringLiteral("user config"))); });
  fuzz_support::expectingRejections([&] { Repo::_parseUserConfig(*reply); });
  return 0;
}
