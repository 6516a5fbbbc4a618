#pragma once
// What the start-up benchmark reads about its own process: time since bench_launch started it
// (VARROWMEDE_BENCH_T0_NS, CLOCK_MONOTONIC just before the exec) and its resident memory now and
// at its peak so far (Linux /proc).
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <ctime>

namespace startup_probe {

// Milliseconds since the launcher read the clock; -1 when not started by bench_launch (the
// kernel's own process start time is kept in 10 ms ticks, too coarse to time a start-up).
inline double msSinceLaunch() {
  bool ok = false;
  const qint64 t0 = qEnvironmentVariable("VARROWMEDE_BENCH_T0_NS").toLongLong(&ok);
  if (!ok) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const qint64 nowNs = static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return static_cast<double>(nowNs - t0) / 1e6;
}

// Resident memory now (VmRSS) and at its peak so far (VmHWM), in KiB.
struct Memory {
  long residentKiB = -1;
  long peakKiB = -1;
};
inline Memory memory() {
  Memory result;
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return result;
  for (const QByteArray& line : status.readAll().split('\n')) {
    const long kib = line.mid(6).trimmed().split(' ').value(0).toLong();
    if (line.startsWith("VmRSS:")) result.residentKiB = kib;
    if (line.startsWith("VmHWM:")) result.peakKiB = kib;
  }
  return result;
}

// "<label> <ms> <resident KiB> <peak KiB>"
inline void print(const char* label) {
  const double ms = msSinceLaunch();
  const Memory now = memory();
  std::printf("%s %.1f %ld %ld\n", label, ms, now.residentKiB, now.peakKiB);
  std::fflush(stdout);
}

// How long after the last probe the memory is read again: a window keeps growing for a few
// hundred milliseconds after its first frame (caches, glyphs, deferred items).
constexpr int kSettleMs = 1000;

// Prints the probe line when the window shows its next frame: read on the render thread at the
// swap itself, before anything queued behind it runs. With thenExit, also prints
// "settled <ms> <resident KiB> <peak KiB>" kSettleMs later and then exits.
inline void reportNextFrame(QQuickWindow* window, const char* label, bool thenExit) {
  auto* connection = new QMetaObject::Connection;
  *connection = QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [label, thenExit, connection] {
        QObject::disconnect(*connection);
        delete connection;
        print(label);
        if (thenExit) {
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [] {
                QTimer::singleShot(kSettleMs, QCoreApplication::instance(), [] {
                  print("settled");
                  QCoreApplication::exit(0);
                });
              },
              Qt::QueuedConnection);
        }
      },
      Qt::DirectConnection);
}

// The same for the first frame that shows what the GUI thread has changed until now: the frame
// swapped after the scene graph's next synchronisation with the items. (A frame the render
// thread draws by itself, for an animation that runs there, shows the old items.) Call it on the
// GUI thread once the change is made: the GUI thread is blocked while a synchronisation runs, so
// the next one takes the change in.
inline void reportNextSyncedFrame(QQuickWindow* window, const char* label, bool thenExit) {
  auto* connection = new QMetaObject::Connection;
  *connection = QObject::connect(
      window, &QQuickWindow::afterSynchronizing, window,
      [window, label, thenExit, connection] {
        QObject::disconnect(*connection);
        delete connection;
        reportNextFrame(window, label, thenExit);
      },
      Qt::DirectConnection);
}

}  // namespace startup_probe
