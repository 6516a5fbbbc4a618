// Route table bodies: JSON in its several shapes, or any text the address blocks are taken from.
#include <QSet>

#include "core/repositories/backend_parsers.h"
#include "fuzz_support.h"

using fuzz_support::require;
namespace Parsers = backend_parsers;

namespace {

// An address block as the extraction defines it: four groups of one to three digits, a "/" and
// one or two digits.
bool looksLikeCidr(const QString& text) {
  qsizetype i = 0;
  for (int group = 0; group < 5; ++group) {
    const qsizetype start = i;
    while (i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9')) ++i;
    const qsizetype digits = i - start;
    if (digits < 1 || digits > (group < 4 ? 3 : 2)) return false;
    if (group < 4) {
      if (i >= text.size() || text[i] != QLatin1Char(group < 3 ? '.' : '/')) return false;
      ++i;
    }
  }
  return i == text.size();
}

}  // namespace

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = Parsers::_decodeResponseBody(fuzz_support::bytes(data, size));
  fuzz_support::expectingRejections([&] { Parsers::_parseRouteList(text); });

  const QStringList blocks = Parsers::_extractCidrs(text);
  require(QSet<QString>(blocks.begin(), blocks.end()).size() == blocks.size());
  for (const QString& block : blocks) {
    require(looksLikeCidr(block));
    require(text.contains(block));
  }

  // The "routes" member as a text holding JSON or blocks, and as any other JSON value.
  Parsers::_coerceRouteField(QJsonValue(text));
  if (const auto value = fuzz_support::jsonBody(data, size)) Parsers::_coerceRouteField(*value);
  return 0;
}
