#pragma once

// varrowmede-cli runs for the end-to-end suites, each in a private D-Bus session with its own
// gnome-keyring as the Secret Service. The including test defines VARROWMEDE_CLI_PATH.

#include <signal.h>
#include <sys/types.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>
#include <functional>

#include "support/built_path.h"

namespace e2e {

inline constexpr int kStartLimitMs = 15000;
inline constexpr int kEventLimitMs = 40000;  // generous: CI runs other suites beside it

// Without these there is no Secret Service: the running test fails instead of passing without
// one.
inline void requireSecretService() {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      QFAIL(qPrintable(QStringLiteral("%1 is not installed: the end-to-end test needs a Secret "
                                      "Service (packages dbus-daemon, gnome-keyring)")
                           .arg(QString::fromLatin1(tool))));
    }
  }
}

inline bool isEvent(const QJsonObject& event, const char* name) {
  return event.value(QStringLiteral("event")).toString() == QLatin1String(name);
}

// One varrowmede-cli run inside its own dbus-run-session; keeps every byte it printed.
class CliProcess {
 public:
  // A non-empty mark is set as VARROWMEDE_TEST_RUN_MARK for the CLI and whatever it starts, so
  // that its processes can be found; the bus and the keyring daemon do not carry it.
  CliProcess(const QProcessEnvironment& environment, const QString& pidFile,
             const QStringList& arguments, const QByteArray& input = {}, const QString& mark = {})
      : _pidFile(pidFile), _mark(mark) {
    QFile::remove(pidFile);
    QProcessEnvironment env = environment;
    env.insert(QStringLiteral("CLI_PID_FILE"), pidFile);
    // Unlocks a fresh login keyring with a throwaway password (an empty one would ask a prompter
    // that has no display), then becomes the CLI so that its pid is the one written down.
    QString wrapper = QStringLiteral(
        "printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null || "
        "exit 90\n"
        "echo $$ > \"$CLI_PID_FILE\"\n");
    if (!mark.isEmpty()) {
      env.insert(QStringLiteral("CLI_RUN_MARK"), mark);
      wrapper += QStringLiteral("export VARROWMEDE_TEST_RUN_MARK=\"$CLI_RUN_MARK\"\n");
    }
    wrapper += QStringLiteral("exec \"$@\"\n");
    _process.setProcessEnvironment(env);
    QStringList wrapped{
        QStringLiteral("--"), QStringLiteral("sh"),           QStringLiteral("-c"),    wrapper,
        QStringLiteral("sh"), builtPath(VARROWMEDE_CLI_PATH), QStringLiteral("--json")};
    wrapped += arguments;
    _process.start(QStringLiteral("dbus-run-session"), wrapped);
    _started = _process.waitForStarted(kStartLimitMs);
    if (_started) {
      if (!input.isEmpty()) _process.write(input);
      _process.closeWriteChannel();
    }
  }

  ~CliProcess() {
    if (_process.state() == QProcess::NotRunning) return;
    // The CLI first, so that dbus-run-session ends its bus and keyring daemon by itself.
    if (const qint64 pid = cliPid(); pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (!_process.waitForFinished(5000)) {
      _process.kill();
      _process.waitForFinished(5000);
    }
  }

  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool started() const { return _started; }
  const QString& mark() const { return _mark; }

  qint64 cliPid() const {
    QFile file(_pidFile);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return file.readAll().trimmed().toLongLong();
  }

  // Every JSON line printed so far.
  const QList<QJsonObject>& events() {
    read();
    qsizetype end = 0;
    while ((end = _stdout.indexOf('\n', _parsed)) >= 0) {
      const QByteArray line = _stdout.mid(_parsed, end - _parsed).trimmed();
      _parsed = end + 1;
      if (line.isEmpty()) continue;
      const QJsonDocument doc = QJsonDocument::fromJson(line);
      if (doc.isObject()) {
        _events.append(doc.object());
      } else {
        _events.append(QJsonObject{{QStringLiteral("unparsed"), QString::fromUtf8(line)}});
      }
    }
    return _events;
  }

  bool hasEvent(const std::function<bool(const QJsonObject&)>& matches) {
    for (const QJsonObject& event : events()) {
      if (matches(event)) return true;
    }
    return false;
  }

  bool finished(int limitMs) {
    // The event loop keeps running meanwhile: the demo's pipes are served while the CLI works.
    if (!QTest::qWaitFor([this] { return _process.state() == QProcess::NotRunning; }, limitMs)) {
      return false;
    }
    events();
    return true;
  }

  int exitCode() const {
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
  }

  // The exit status once the run ended within limitMs; -2 when it did not, with the transcript
  // printed; -1 on a crash.
  int runToEnd(int limitMs = 30000) {
    if (!finished(limitMs)) {
      qWarning().noquote() << "still running:\n" << transcript();
      return -2;
    }
    return exitCode();
  }

  // Both streams byte for byte, as a reader of the output would see them.
  QByteArray printed() {
    read();
    return _stdout + _stderr;
  }

  // For failure messages: the events and then standard error.
  QString transcript() {
    events();
    QStringList lines;
    for (const QJsonObject& event : _events) {
      lines.append(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
    }
    return lines.join(QLatin1Char('\n')) + QStringLiteral("\nstderr:\n") +
           QString::fromUtf8(_stderr);
  }

 private:
  void read() {
    _stdout += _process.readAllStandardOutput();
    _stderr += _process.readAllStandardError();
  }

  QProcess _process;
  QString _pidFile;
  QString _mark;
  bool _started = false;
  QByteArray _stdout;
  qsizetype _parsed = 0;  // how much of _stdout events() has read
  QByteArray _stderr;
  QList<QJsonObject> _events;
};

}  // namespace e2e
