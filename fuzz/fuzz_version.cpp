// Version check replies.
#include "core/repositories/backend_parsers.h"
#include "fuzz_support.h"

using fuzz_support::require;
namespace Parsers = backend_parsers;

// Reads the input as a status 200 reply and checks the version parser's result against a fixed
// current version.
VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<QJsonObject> reply = fuzz_support::jsonObjectBody(data, size);
  if (!reply) return 0;
  const QString current = QStringLiteral("1.2.0");
  fuzz_support::expectingRejections([&] {
    const std::optional<VersionInfo> info = Parsers::_parseVersion(*reply, current);
    // No result is fine, but a result whose latest version is empty or again 1.2.0 aborts the run.
    if (info) require(!info->latestVersion.isEmpty() && info->latestVersion != current);
  });
  return 0;
}
