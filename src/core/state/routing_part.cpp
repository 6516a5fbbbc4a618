/*
 * Keeps a list of split routes identified by their target: adding checks the target first, and
 * removal and listing go by target alone.
 */
#include "core/state/routing_part.h"

#include <algorithm>

RoutingPart::AddResult RoutingPart::add(const QString& target, const QString& name) {
  if (!SplitRoute::isValidTarget(target)) return AddResult::invalid;
  // Targets are compared as exact text, so two spellings of one address count as different rules.
  const bool known =
      std::any_of(_splitRoutes.cbegin(), _splitRoutes.cend(),
                  [&target](const SplitRoute& route) { return route.target == target; });
  if (known) return AddResult::duplicate;
  _splitRoutes.append(SplitRoute{name, target, QStringLiteral("bypass"), true});
  return AddResult::added;
}

bool RoutingPart::remove(const QString& target) {
  return _splitRoutes.removeIf(
             [&target](const SplitRoute& route) { return route.target == target; }) > 0;
}

QStringList RoutingPart::targets() const {
  QStringList out;
  for (const SplitRoute& route : _splitRoutes) out.append(route.target);
  return out;
}
