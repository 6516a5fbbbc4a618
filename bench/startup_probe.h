#pragma once
// What the start-up benchmark reads about its own process: time since the process started and
// its peak resident memory so far (Linux /proc).
#include <unistd.h>
#include <QByteArray>
#include <QFile>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <ctime>

namespace startup_probe {

// Milliseconds since the kernel started this process (10 ms steps on most systems).
inline double msSinceProcessStart() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = stat.readAll();
  // The fields after the command name, which is in parentheses and may hold spaces.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  const double ticks = fields.value(19).toDouble();  // field 22: start time
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double nowMs = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return nowMs - ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident memory in KiB (VmHWM).
inline long peakKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return -1;
}

// Prints "<label> <ms> <KiB>" when the window shows its next frame (or the one after, when a
// frame already in progress may still show the old content): read on the render thread at the
// swap itself, before anything queued behind it runs.
inline void reportNextFrame(QQuickWindow* window, const char* label, bool thenExit, int skip = 0) {
  auto* connection = new QMetaObject::Connection;
  *connection = QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [label, thenExit, skip, connection]() mutable {
        if (skip-- > 0) return;
        QObject::disconnect(*connection);
        delete connection;
        std::printf("%s %.1f %ld\n", label, msSinceProcessStart(), peakKiB());
        std::fflush(stdout);
        if (thenExit) {
          QMetaObject::invokeMethod(
              QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
              Qt::QueuedConnection);
        }
      },
      Qt::DirectConnection);
}

}  // namespace startup_probe
