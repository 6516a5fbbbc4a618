// Set-cookie headers of the gateway's sign-in responses. The reply stands in for the network: it
// only carries the headers.
#include <QNetworkReply>

#include "core/services/gateway_sign_in.h"
#include "fuzz_support.h"

using fuzz_support::require;

namespace {

class HeaderReply : public QNetworkReply {
 public:
  void addHeader(const QByteArray& name, const QByteArray& value) { setRawHeader(name, value); }
  void abort() override {}

 protected:
  qint64 readData(char*, qint64) override { return -1; }
};

constexpr const char* kNames[] = {"Set-Cookie", "set-cookie", "SET-COOKIE", "X-Set-Cookie"};

}  // namespace

VARROWMEDE_FUZZ_INIT

// The input is split at zero bytes into header values; each value may hold several cookies on
// lines of their own, as Qt joins repeated headers. The first byte of each value picks the name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeaderReply reply;
  for (const QByteArray& part : fuzz_support::bytes(data, size).split('\0')) {
    if (part.isEmpty()) continue;
    const char* name = kNames[static_cast<quint8>(part[0]) % std::size(kNames)];
    reply.addHeader(name, part.mid(1));
  }
  GatewaySignIn::CookieTable table;
  GatewaySignIn::collectCookies(reply, table);
  // Collecting the same response again changes nothing: a name set again keeps its place.
  const GatewaySignIn::CookieTable first = table;
  GatewaySignIn::collectCookies(reply, table);
  require(table == first);
  for (const auto& [name, text] : table) {
    require(!name.isEmpty());
    require(text.startsWith(name + QLatin1Char('=')));
    require(!text.contains(QLatin1Char(';')) && !text.contains(QLatin1Char('\n')));
  }
  return 0;
}
