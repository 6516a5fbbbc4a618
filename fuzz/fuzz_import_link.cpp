// Import links handed to the application by the system.
#include "app/deep_link.h"
#include "fuzz_support.h"

using fuzz_support::require;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString link = QString::fromUtf8(fuzz_support::bytes(data, size));
  const std::optional<ImportLink> parsed = parseImportLink(link);
  if (parsed) require(!parsed->liUrl.isEmpty());
  return 0;
}
