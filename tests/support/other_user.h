#pragma once

// A child process that acts as another user of this machine against a local socket: it connects
// raw (no client code of ours), reports numbers to the test over a pipe and waits to be let go,
// so that what it holds open stays open while the test looks. The event loop of the test keeps
// turning while it waits, so that a host in the test's own process answers.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <cstring>
#include <functional>
#include <optional>

namespace other_user {

// A connected stream socket to the local socket at PATH, or -1.
inline int connectTo(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray bytes = QFile::encodeName(path);
  if (size_t(bytes.size()) >= sizeof address.sun_path) {
    ::close(fd);
    return -1;
  }
  memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// All of DATA, or false once the peer is gone.
inline bool writeAll(int fd, const QByteArray& data) {
  qsizetype done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// Whether something (data, or the end) can be read from FD within WAITMS; nothing is read.
inline bool readable(int fd, int waitMs) {
  pollfd item{fd, POLLIN, 0};
  return ::poll(&item, 1, waitMs) > 0;
}

// Whether an answer came on FD within WAITMS (its first byte is taken); false for the end or
// nothing.
inline bool answered(int fd, int waitMs) {
  pollfd item{fd, POLLIN, 0};
  if (::poll(&item, 1, waitMs) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
}

class Child {
 public:
  struct Identity {
    uid_t uid = 65534;
    gid_t gid = 65534;
    rlim_t openFiles = 0;  // the child's descriptor limit, when more than it has
  };
  // What the child runs: report(n) hands a number to the test, waitForRelease() blocks until the
  // test calls release(). Its return value is the exit code.
  struct Link {
    std::function<void(qint64)> report;
    std::function<void()> waitForRelease;
  };

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { finish(0); }

  bool start(Identity identity, const std::function<int(const Link&)>& body) {
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return false;
    if (::pipe2(down, O_CLOEXEC) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return false;
    }
    _pid = ::fork();
    if (_pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ::signal(SIGPIPE, SIG_IGN);  // a closed connection shows as a failed write
      if (identity.openFiles > 0) {
        const rlimit limit{identity.openFiles, identity.openFiles};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
      }
      if (::setgroups(0, nullptr) != 0 || ::setgid(identity.gid) != 0 ||
          ::setuid(identity.uid) != 0)
        ::_exit(121);
      const int reportFd = up[1];
      const int releaseFd = down[0];
      Link link{[reportFd](qint64 value) {
                  if (::write(reportFd, &value, sizeof value) != sizeof value) ::_exit(122);
                },
                [releaseFd] {
                  char byte = 0;
                  while (::read(releaseFd, &byte, 1) < 0 && errno == EINTR) {
                  }
                }};
      ::_exit(body(link));
    }
    ::close(up[1]);
    ::close(down[0]);
    if (_pid < 0) {
      ::close(up[0]);
      ::close(down[1]);
      return false;
    }
    _reports = up[0];
    _release = down[1];
    return true;
  }

  // The child's next number, or none when it ended or sent none within WAITMS.
  std::optional<qint64> report(int waitMs) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < waitMs) {
      pollfd item{_reports, POLLIN, 0};
      if (::poll(&item, 1, 0) > 0) {
        qint64 value = 0;
        if (::read(_reports, &value, sizeof value) == sizeof value) return value;
        return std::nullopt;  // it ended
      }
      QTest::qWait(5);
    }
    return std::nullopt;
  }

  void release() {
    if (_release < 0) return;
    ::close(_release);
    _release = -1;
  }

  // Lets the child go and returns its exit code; -1 when it had to be killed after WAITMS.
  int finish(int waitMs = 10000) {
    release();
    if (_reports >= 0) ::close(std::exchange(_reports, -1));
    if (_pid <= 0) return _code;
    int status = 0;
    QElapsedTimer timer;
    timer.start();
    while (::waitpid(_pid, &status, WNOHANG) == 0) {
      if (timer.elapsed() >= waitMs) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        return _code = -1;
      }
      QTest::qWait(5);
    }
    _pid = -1;
    return _code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t _pid = -1;
  int _reports = -1;
  int _release = -1;
  int _code = -1;
};

}  // namespace other_user
