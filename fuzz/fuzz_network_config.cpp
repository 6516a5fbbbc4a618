// The network configuration reply. Its reading is part of a coroutine that needs the backend, so
// this runs the steps it is made of: the envelope, the node list (read by the service
// description's parser), and the route and DNS lists.
#include "core/repositories/backend_parsers.h"
#include "fuzz_support.h"

namespace Parsers = backend_parsers;

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<QJsonObject> reply = fuzz_support::jsonObjectBody(data, size);
  if (!reply) return 0;
  fuzz_support::expectingRejections([&] {
    QJsonObject config = *reply;
    if (config.contains(QStringLiteral("code"))) {
      config = Parsers::_unwrapData(config, QStringLiteral("network config"));
    }
    Parsers::_parseLiInfo(QStringLiteral("vpn.example.com"), config);
    Parsers::_toStringList(config.value(QStringLiteral("routes")));
    Parsers::_toStringList(config.value(QStringLiteral("dns_servers")));
  });
  return 0;
}
