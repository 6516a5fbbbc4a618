#include "core/repositories/backend_records.h"

#include "core/common/url_prefix.h"

bool LiInfo::isUrlInWhitelist(const QString& url) const {
  for (const QString& entry : webWhitelist) {
    if (!entry.isEmpty() && startsWithinHost(url, entry)) return true;
  }
  return false;
}
