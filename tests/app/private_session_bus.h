#pragma once

#include <sys/prctl.h>

#include <QProcess>
#include <csignal>

// A D-Bus session bus of the test's own, for the whole process: started before the application
// object (which reads DBUS_SESSION_BUS_ADDRESS) and ended with the test, also when the test does
// not get to end it.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    _daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    _daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    if (_daemon.waitForStarted(5000) && _daemon.waitForReadyRead(5000)) {
      qputenv("DBUS_SESSION_BUS_ADDRESS", _daemon.readLine().trimmed());
    }
  }
  ~PrivateSessionBus() {
    _daemon.terminate();
    _daemon.waitForFinished(5000);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

 private:
  QProcess _daemon;
};
