/*
 * Hands out node identities, compares nodes by content plus identity, and matches URLs against a
 * service's whitelist.
 */
#include "core/repositories/backend_records.h"

#include <atomic>

#include "core/common/url_prefix.h"

quint64 LiNode::nextIdentity() {
  // The counter is atomic, so nodes created on different threads still get different identities.
  static std::atomic<quint64> next{1};
  return next++;
}

bool LiInfo::isUrlInWhitelist(const QString& url) const {
  for (const QString& entry : webWhitelist) {
    if (!entry.isEmpty() && startsWithinHost(url, entry)) return true;
  }
  return false;
}

bool sameNodes(const QList<LiNode>& a, const QList<LiNode>& b) {
  // Lists of different length already differ here, which keeps b[i] in range below.
  if (a != b) return false;
  for (qsizetype i = 0; i < a.size(); ++i)
    if (a[i].identity != b[i].identity) return false;
  return true;
}

bool sameNode(const std::optional<LiNode>& a, const std::optional<LiNode>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (*a == *b && a->identity == b->identity);
}
