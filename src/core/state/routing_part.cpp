/*
 * Holds the split routing rules and settings, and raises a signal when one of them changes. Rules
 * are identified by their target: add refuses a second rule with the same one, and remove looks
 * rules up by it.
 */
#include "core/state/routing_part.h"

#include <algorithm>

#include "core/state/part_value.h"

// The target is validated before the search for duplicates. The comparison is exact, so two
// spellings that differ only in case count as different targets.
RoutingPart::AddResult RoutingPart::add(const QString& target, const QString& name) {
  if (!SplitRoute::isValidTarget(target)) return AddResult::invalid;
  const bool known =
      std::any_of(_splitRoutes.cbegin(), _splitRoutes.cend(),
                  [&target](const SplitRoute& route) { return route.target == target; });
  if (known) return AddResult::duplicate;
  _splitRoutes.append(SplitRoute{name, target, QStringLiteral("bypass"), true});
  emit splitRoutesChanged();
  return AddResult::added;
}

bool RoutingPart::remove(const QString& target) {
  // Takes out all rules with this target; when none matched, no signal is raised.
  if (_splitRoutes.removeIf(
          [&target](const SplitRoute& route) { return route.target == target; }) == 0)
    return false;
  emit splitRoutesChanged();
  return true;
}

void RoutingPart::setSplitRoutes(QList<SplitRoute> routes) {
  assignValue(this, _splitRoutes, std::move(routes), &RoutingPart::splitRoutesChanged);
}

void RoutingPart::setEnabled(bool value) {
  assignValue(this, _enabled, value, &RoutingPart::enabledChanged);
}

void RoutingPart::setAllowLocalNetwork(bool value) {
  assignValue(this, _allowLocalNetwork, value, &RoutingPart::allowLocalNetworkChanged);
}

void RoutingPart::setDownloadProgress(double fraction) {
  assignValue(this, _downloadProgress, fraction, &RoutingPart::downloadProgressChanged);
}

// Returns the targets in list order, without filtering any rule out.
QStringList RoutingPart::targets() const {
  QStringList out;
  for (const SplitRoute& route : _splitRoutes) out.append(route.target);
  return out;
}
