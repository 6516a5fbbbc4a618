#pragma once

#include <QObject>

class QSocketNotifier;

// Tells when links, addresses or routes of either family change in the calling thread's network
// namespace (rtnetlink multicast groups), so that a caller reads the state again. It does not say
// what changed, and never blocks the event loop.
class RtNetlinkMonitor : public QObject {
  Q_OBJECT

 public:
  // Throws NetlinkError when the socket cannot be opened or subscribed.
  explicit RtNetlinkMonitor(QObject* parent = nullptr);
  ~RtNetlinkMonitor() override;

 signals:
  // Once for everything that arrived together; also when the kernel dropped notifications
  // because they came faster than they were read.
  void changed();

 private:
  void _drain();

  int _fd = -1;
  QSocketNotifier* _notifier = nullptr;
};
