/*
 * Numbers nodes from an atomic counter, so concurrent callers get distinct identities, and checks
 * URLs against the non-empty whitelist entries.
 */
#include "core/repositories/backend_records.h"

#include <atomic>

#include "core/common/url_prefix.h"

quint64 LiNode::nextIdentity() {
  static std::atomic<quint64> next{1};
  return next++;
}

bool LiInfo::isUrlInWhitelist(const QString& url) const {
  for (const QString& entry : webWhitelist) {
    if (!entry.isEmpty() && startsWithinHost(url, entry)) return true;
  }
  return false;
}
