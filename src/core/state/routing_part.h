#pragma once

#include <QList>
#include <QStringList>

#include "core/models/split_route.h"

// Split routing: the user's own rules, whether split routing is on, whether a full tunnel leaves
// the local network reachable, and the route table's download progress.
class RoutingPart {
 public:
  enum class AddResult { added, invalid, duplicate };

  const QList<SplitRoute>& splitRoutes() const { return _splitRoutes; }
  AddResult add(const QString& target, const QString& name);
  bool remove(const QString& target);
  void clear() { _splitRoutes.clear(); }
  void setSplitRoutes(QList<SplitRoute> routes) { _splitRoutes = std::move(routes); }
  QStringList targets() const;

  bool enabled() const { return _enabled; }
  void setEnabled(bool value) { _enabled = value; }

  bool allowLocalNetwork() const { return _allowLocalNetwork; }
  void setAllowLocalNetwork(bool value) { _allowLocalNetwork = value; }

  double downloadProgress() const { return _downloadProgress; }
  void setDownloadProgress(double fraction) { _downloadProgress = fraction; }

 private:
  QList<SplitRoute> _splitRoutes;
  bool _enabled = true;
  bool _allowLocalNetwork = true;
  double _downloadProgress = 0.0;
};
