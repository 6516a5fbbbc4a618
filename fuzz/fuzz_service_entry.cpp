// The saved service list as the preferences hold it: a JSON list of entries.
#include <QJsonArray>
#include <QJsonDocument>

#include "core/models/service_entry.h"
#include "fuzz_support.h"

using fuzz_support::require;

namespace {

void readEntry(const QJsonObject& json) {
  fuzz_support::expectingRejections([&] {
    const ServiceEntry entry = ServiceEntry::fromJson(json);
    // What was read is saved and read again unchanged.
    const QJsonDocument saved = QJsonDocument::fromJson(entry.toJson().toJson());
    require(saved.isObject() && ServiceEntry::fromJson(saved.object()) == entry);
  });
}

}  // namespace

VARROWMEDE_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(fuzz_support::bytes(data, size), &error);
  if (error.error != QJsonParseError::NoError) return 0;
  if (document.isObject()) readEntry(document.object());
  for (const QJsonValue& item : document.array()) {
    if (item.isObject()) readEntry(item.toObject());
  }
  return 0;
}
