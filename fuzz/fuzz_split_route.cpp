// Split-routing targets typed by the user or imported.
#include "core/models/split_route.h"
#include "fuzz_support.h"

using fuzz_support::require;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(fuzz_support::bytes(data, size));
  if (SplitRoute::isValidTarget(text)) require(text.count(QLatin1Char('.')) == 3);
  return 0;
}
