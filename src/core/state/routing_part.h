#pragma once

#include <QList>
#include <QObject>
#include <QStringList>

#include "core/models/split_route.h"

// Split routing: the user's own rules, whether split routing is on, whether a full tunnel leaves
// the local network reachable, and the route table's download progress. Each setter raises the
// signals of the values it moved.
class RoutingPart : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  enum class AddResult { added, invalid, duplicate };

  const QList<SplitRoute>& splitRoutes() const { return _splitRoutes; }
  AddResult add(const QString& target, const QString& name);
  bool remove(const QString& target);
  void clear() { setSplitRoutes({}); }
  void setSplitRoutes(QList<SplitRoute> routes);
  QStringList targets() const;

  bool enabled() const { return _enabled; }
  void setEnabled(bool value);

  bool allowLocalNetwork() const { return _allowLocalNetwork; }
  void setAllowLocalNetwork(bool value);

  double downloadProgress() const { return _downloadProgress; }
  void setDownloadProgress(double fraction);

 signals:
  void splitRoutesChanged();
  void enabledChanged();
  void allowLocalNetworkChanged();
  void downloadProgressChanged();

 private:
  QList<SplitRoute> _splitRoutes;
  bool _enabled = true;
  bool _allowLocalNetwork = true;
  double _downloadProgress = 0.0;
};
