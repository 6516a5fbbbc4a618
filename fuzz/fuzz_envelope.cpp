// Any backend response: the status and body rule of the API client, then the envelope rule.
#include "core/api/api_client.h"
#include "core/repositories/backend_parsers.h"
#include "fuzz_support.h"

using fuzz_support::require;

namespace {

constexpr int kStatuses[] = {200, 201, 204, 299, 301, 400, 401, 404, 429, 500, 502, 503};

}  // namespace

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ApiClient::Response response;
  response.status = kStatuses[data[0] % std::size(kStatuses)];
  response.body = fuzz_support::bytes(data + 1, size - 1);
  fuzz_support::expectingRejections([&] {
    const QJsonObject reply = ApiClient::_parseJsonResponse(response);
    require(response.status >= 200 && response.status <= 299);
    backend_parsers::_unwrapData(reply, QStringLiteral("envelope"));
  });
  return 0;
}
