// One window per user: who is first, how a later start hands over its link, and to whom it will
// not. Some cases start the real window binary; one forks a listener running as another user.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <future>

#include "app/single_instance.h"
#include "support/built_path.h"

namespace {

const QString kLink = QStringLiteral(
    "tessavpn://import?li_url=https%3A%2F%2Fvpn.example%2F&username=alice&password=s3cret-pw");

// A child process of the test: killed and reaped by its pid however the test ends.
class Child {
 public:
  explicit Child(pid_t pid) : _pid(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }

 private:
  pid_t _pid;
};

// A socket file as a crashed run leaves it: bound, never unlinked, nobody listening.
bool leaveDeadSocket(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray name = QFile::encodeName(path);
  qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The pid of a process that has ended (and been reaped).
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

QProcessEnvironment windowEnvironment(const QString& instanceDir, const QString& configDir) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VARROWMEDE_INSTANCE_DIR", instanceDir);
  env.insert("VARROWMEDE_CONFIG_DIR", configDir);
  // A window that did start talks to nothing beyond this machine.
  env.insert("VARROWMEDE_BACKEND_URL", "http://127.0.0.1:9");
  env.insert("VARROWMEDE_PROBE_HOST", "localhost");
  env.insert("VARROWMEDE_ENGINE", "simulated");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

// Ends a started window by its pid.
struct ProcessGuard {
  QProcess& process;
  ~ProcessGuard() {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(5000);
  }
};

}  // namespace

class TstSingleInstance : public QObject {
  Q_OBJECT

 private slots:
  void laterInstanceHandsOverToTheFirst_data() {
    QTest::addColumn<QString>("message");
    QTest::newRow("link") << kLink;
    QTest::newRow("raise only") << QString();
  }
  void laterInstanceHandsOverToTheFirst() {
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SingleInstance first(SingleInstance::defaultName(), dir.path());
    QVERIFY(first.claim());
    QVERIFY(first.listen());
    QSignalSpy received(&first, &SingleInstance::messageReceived);

    SingleInstance second(SingleInstance::defaultName(), dir.path());
    QVERIFY(!second.claim());
    // The first's socket is still the one there: a later start does not take it over.
    QVERIFY(!second.listen());
    // The sender blocks the way a later start does, outside this thread's event loop.
    auto sent = std::async(std::launch::async,
                           [&second, message] { return second.sendToPrimary(message, 5000); });
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toString(), message);
    QCOMPARE(sent.get(), SingleInstance::Handover::delivered);
  }

  void laterInstanceWithoutFirstFindsNobody() {
    QTemporaryDir dir;
    SingleInstance first(SingleInstance::defaultName(), dir.path());
    QVERIFY(first.claim());  // holds the lock, never listens
    SingleInstance second(SingleInstance::defaultName(), dir.path());
    QVERIFY(!second.claim());
    QCOMPARE(second.sendToPrimary(kLink, 300), SingleInstance::Handover::noListener);
  }

  void leftoversOfACrashAreTakenOver_data() {
    QTest::addColumn<bool>("deadLock");
    QTest::newRow("socket only") << false;
    QTest::newRow("socket and the lock of an ended process") << true;
  }
  void leftoversOfACrashAreTakenOver() {
    QFETCH(bool, deadLock);
    QTemporaryDir dir;
    const QString name = SingleInstance::defaultName();
    QVERIFY(leaveDeadSocket(dir.filePath(name + ".socket")));
    if (deadLock) {
      QFile lock(dir.filePath(name + ".lock"));
      QVERIFY(lock.open(QIODevice::WriteOnly));
      lock.write(QByteArray::number(deadPid()) + "\nvarrowmede\n\n");
    }

    SingleInstance first(name, dir.path());
    QVERIFY(first.claim());
    QVERIFY(first.listen());
    QSignalSpy received(&first, &SingleInstance::messageReceived);
    SingleInstance second(name, dir.path());
    QVERIFY(!second.claim());
    auto sent =
        std::async(std::launch::async, [&second] { return second.sendToPrimary(kLink, 5000); });
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(sent.get(), SingleInstance::Handover::delivered);
  }

  void folderOpenToOthersIsNotUsed() {
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadOther |
                                                  QFile::WriteOther | QFile::ExeOther));
    SingleInstance instance(SingleInstance::defaultName(), dir.path());
    QVERIFY(instance.socketPath().isEmpty());
    QVERIFY(instance.claim());  // runs unguarded
    QVERIFY(!instance.listen());
    QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System));
  }

  void listenerOfAnotherUserGetsNothing() {
    if (::geteuid() != 0) QSKIP("needs root to run a listener as another user");
    QTemporaryDir dir;
    SingleInstance sender(SingleInstance::defaultName(), dir.path());
    const QString path = sender.socketPath();
    QVERIFY(!path.isEmpty());

    // Everything the child needs is made before the fork: it only makes system calls.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    int report[2];
    QVERIFY(::pipe(report) == 0);
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
      // The socket file is made as root in the private folder, then listened on as nobody: the
      // kernel reports the listener's user as of listen().
      ::alarm(15);
      ::close(report[0]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
          ::listen(fd, 4) != 0) {
        ::_exit(2);
      }
      const char ready = 'r';
      if (::write(report[1], &ready, 1) != 1) ::_exit(2);
      const int peer = ::accept(fd, nullptr, nullptr);
      long total = 0;
      char buffer[256];
      pollfd wait{peer, POLLIN, 0};
      while (peer >= 0 && ::poll(&wait, 1, 3000) > 0) {
        const ssize_t got = ::read(peer, buffer, sizeof buffer);
        if (got <= 0) break;
        total += got;
      }
      if (::write(report[1], &total, sizeof total) != sizeof total) ::_exit(2);
      ::_exit(0);
    }
    Child child(pid);
    ::close(report[1]);
    char ready = 0;
    QCOMPARE(::read(report[0], &ready, 1), ssize_t(1));

    QCOMPARE(sender.sendToPrimary(kLink, 3000), SingleInstance::Handover::refused);
    long total = -1;
    QCOMPARE(::read(report[0], &total, sizeof total), ssize_t(sizeof total));
    ::close(report[0]);
    QCOMPARE(total, 0L);
  }

  // The real window binary as a later start: it hands its link over and ends at once, without
  // building a window (it does not even make its settings folder).
  void laterWindowStartHandsOverItsLinkAndEnds() {
    QTemporaryDir dir;
    SingleInstance first(SingleInstance::defaultName(), dir.path());
    QVERIFY(first.claim());
    QVERIFY(first.listen());
    QSignalSpy received(&first, &SingleInstance::messageReceived);

    QProcess later;
    ProcessGuard guard{later};
    later.setProcessEnvironment(windowEnvironment(dir.path(), dir.filePath("config")));
    later.start(builtPath(VARROWMEDE_APP_PATH), {kLink});
    QVERIFY(later.waitForStarted(5000));
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toString(), kLink);
    QTRY_COMPARE(later.state(), QProcess::NotRunning);
    QCOMPARE(later.exitStatus(), QProcess::NormalExit);
    QCOMPARE(later.exitCode(), 0);
    QVERIFY(!QFile::exists(dir.filePath("config")));
  }

  // Two real windows as the same user: the second hands over and ends, the first keeps running
  // and takes the link.
  void secondWindowLeavesTheFirstRunning() {
    QTemporaryDir dir;
    const QString configDir = dir.filePath("config");
    QProcess firstWindow;
    ProcessGuard firstGuard{firstWindow};
    firstWindow.setProcessEnvironment(windowEnvironment(dir.path(), configDir));
    firstWindow.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    firstWindow.start(builtPath(VARROWMEDE_APP_PATH), {});
    QVERIFY(firstWindow.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(SingleInstance::defaultName() + ".socket")),
                             20000);

    QProcess second;
    ProcessGuard secondGuard{second};
    second.setProcessEnvironment(windowEnvironment(dir.path(), configDir));
    second.start(builtPath(VARROWMEDE_APP_PATH), {kLink});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 0);

    const QString logPath = configDir + "/varrowmede.log";
    const auto log = [&logPath] {
      QFile file(logPath);
      return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QTRY_VERIFY_WITH_TIMEOUT(log().contains("a later start handed over a link"), 10000);
    QVERIFY(!log().contains("s3cret-pw"));
    QCOMPARE(firstWindow.state(), QProcess::Running);
  }
};

QTEST_MAIN(TstSingleInstance)
#include "tst_single_instance.moc"
