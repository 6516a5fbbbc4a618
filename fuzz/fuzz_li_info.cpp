// The service description, as the backend and the service's own host send it.
#include "core/repositories/backend_parsers.h"
#include "fuzz_support.h"

using fuzz_support::require;
namespace Parsers = backend_parsers;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<QJsonObject> reply = fuzz_support::jsonObjectBody(data, size);
  if (!reply) return 0;
  fuzz_support::expectingRejections([&] {
    const LiInfo info = Parsers::_parseLiInfo(QStringLiteral("vpn.example.com"), *reply);
    require(info.heartbeatInterval >= 30 && info.heartbeatInterval <= 3600);
    info.isUrlInWhitelist(QStringLiteral("https://portal.example.com/page?x=1"));
  });
  // The service's own host wraps it in an envelope.
  fuzz_support::expectingRejections([&] {
    const QJsonObject data = Parsers::_unwrapData(*reply, QStringLiteral("li"));
    Parsers::_parseLiInfo(QStringLiteral("vpn.example.com"), data);
  });
  return 0;
}
