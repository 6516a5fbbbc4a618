#pragma once

// Network namespaces that a test makes for itself and removes, however it ends, so that real
// links, routes and tunnels never touch the machine's own network. Everything here works before
// QCoreApplication exists: setns() moves only the calling thread, so a suite enters its namespace
// from main() while it has no other thread, and the threads and children it starts later are in
// there too.
//
// Names are PREFIX-PID: suites run side by side, and the leftovers of a run that was killed before
// it could clean up are found (a PID that no longer runs) and removed by the next.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace netns {

// Runs a program to its end, its output going where the test's goes; its exit status, or -1.
inline int run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The output of a program run to its end, given `input` on its standard input (standard error
// goes where the test's goes); false when it could not run or failed.
inline bool output(const std::vector<std::string>& arguments, std::string* text,
                   const std::string& input = {}) {
  int out[2];
  int in[2];
  if (pipe(out) != 0) return false;
  if (pipe(in) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  for (const int fd : {out[0], out[1], in[0], in[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  // Small inputs only (a key): they fit in the pipe, so writing all first cannot block.
  if (started && !input.empty()) {
    [[maybe_unused]] const ssize_t written = write(in[1], input.data(), input.size());
  }
  close(in[1]);
  text->clear();
  char buffer[4096];
  ssize_t got;
  while (started && (got = read(out[0], buffer, sizeof buffer)) != 0) {
    if (got > 0) text->append(buffer, size_t(got));
    if (got < 0 && errno != EINTR) break;
  }
  close(out[0]);
  if (!started) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In CI (CI=true) as root, a suite that cannot make its namespaces or lacks a tool must fail, so
// that nothing is skipped there without anyone noticing. Without root it is skipped, and says so.
inline bool mustRun() {
  const char* ci = std::getenv("CI");
  return geteuid() == 0 && ci && std::strcmp(ci, "true") == 0;
}

// For a suite's main(): says why it cannot run and returns its exit status (1 where it must run,
// else 0 for "skipped").
inline int cannotRun(const char* suite, const std::string& why) {
  if (mustRun()) {
    std::fprintf(stderr, "%s: FAILED: %s (CI=true and root: nothing is skipped)\n", suite,
                 why.c_str());
    return 1;
  }
  std::fprintf(stderr, "%s: skipped: %s\n", suite, why.c_str());
  return 0;
}

// A set of namespaces named PREFIX-PID, one per prefix.
class Namespaces {
 public:
  explicit Namespaces(std::vector<std::string> prefixes) : _id(std::to_string(getpid())) {
    for (const std::string& prefix : prefixes) _names.push_back(prefix + "-" + _id);
    _prefixes = std::move(prefixes);
  }
  ~Namespaces() { remove(); }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  const std::string& name(size_t index) const { return _names.at(index); }
  const std::string& id() const { return _id; }
  const std::string& problem() const { return _problem; }

  // Removes what a killed earlier run left, starts the janitor and adds the namespaces.
  bool create() {
    if (geteuid() != 0) return fail("needs root (network namespaces)");
    for (const std::string& prefix : _prefixes) removeStale(prefix);
    startJanitor();
    _made = true;
    for (const std::string& name : _names) {
      if (run({"ip", "netns", "add", name}) != 0) return fail("ip netns add " + name + " failed");
    }
    return true;
  }

  // Moves the calling thread into the namespace.
  bool enter(size_t index) {
    const std::string path = "/run/netns/" + name(index);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!entered) return fail("cannot enter " + name(index) + ": " + std::strerror(error));
    return true;
  }

  // Whether the calling thread is in the namespace.
  bool isCurrent(size_t index) const {
    struct stat mine = {};
    struct stat theirs = {};
    const std::string path = "/run/netns/" + name(index);
    return stat("/proc/thread-self/ns/net", &mine) == 0 && stat(path.c_str(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
  }

  // Also removed at the end, by this object or by the janitor (a folder of the test's files, a
  // socket the test made outside the namespaces).
  void alsoRemove(const std::string& path) {
    _paths.push_back(path);
    if (_janitorPipe >= 0) {
      const std::string line = path + "\n";
      [[maybe_unused]] const ssize_t written = write(_janitorPipe, line.data(), line.size());
    }
  }

  // Ends what still runs in the namespaces (all of it started by the test), deletes them with
  // their resolver folders, and the extra paths.
  void remove() {
    if (!_made) return;
    _made = false;
    for (const std::string& name : _names) removeOne(name);
    for (const std::string& path : _paths) run({"rm", "-rf", "--", path});
  }

 private:
  bool fail(const std::string& problem) {
    _problem = problem;
    return false;
  }

  static void removeOne(const std::string& name) {
    std::string pids;
    output({"ip", "netns", "pids", name}, &pids);
    size_t at = 0;
    while (at < pids.size()) {
      const size_t end = pids.find('\n', at);
      const int pid = std::atoi(pids.substr(at, end - at).c_str());
      if (pid > 0 && pid != getpid()) kill(pid, SIGKILL);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    run({"ip", "netns", "del", name});
    run({"rm", "-rf", "--", "/etc/netns/" + name});
  }

  // Namespaces of this prefix whose process no longer runs.
  static void removeStale(const std::string& prefix) {
    DIR* folder = opendir("/run/netns");
    if (!folder) return;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.rfind(prefix + "-", 0) != 0) continue;
      const std::string pid = name.substr(prefix.size() + 1);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat process = {};
      if (stat(("/proc/" + pid).c_str(), &process) != 0) stale.push_back(name);
    }
    closedir(folder);
    for (const std::string& name : stale) removeOne(name);
  }

  // A child outside the test's process group that removes everything once this process has
  // ended, however it ended: a shell whose standard input is a pipe that only this process holds.
  // Extra paths come through that pipe, one a line; its end is the sign to clean up.
  void startJanitor() {
    std::string script = "paths=$(cat); ";
    for (const std::string& name : _names) {
      script += "p=$(ip netns pids " + name + " 2>/dev/null); [ -n \"$p\" ] && kill -9 $p; " +
                "ip netns del " + name + " 2>/dev/null; rm -rf /etc/netns/" + name + "; ";
    }
    script +=
        "printf '%s\\n' \"$paths\" | while IFS= read -r p; do [ -n \"$p\" ] && rm -rf -- "
        "\"$p\"; done";
    int fds[2];
    if (pipe(fds) != 0) return;
    // Only async-signal-safe calls between fork and exec: the test may have threads already.
    const pid_t child = fork();
    if (child < 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (child == 0) {
      setsid();  // a signal to the test's process group does not reach it
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);  // else it would wait for itself
      const int devNull = open("/dev/null", O_RDWR);
      dup2(devNull, 1);
      dup2(devNull, 2);
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(0);
    }
    close(fds[0]);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // held by this process alone
    _janitorPipe = fds[1];
    for (const std::string& path : _paths) {
      const std::string line = path + "\n";
      [[maybe_unused]] const ssize_t written = write(_janitorPipe, line.data(), line.size());
    }
  }

  std::string _id;
  std::vector<std::string> _prefixes;
  std::vector<std::string> _names;
  std::vector<std::string> _paths;
  std::string _problem;
  int _janitorPipe = -1;
  bool _made = false;
};

}  // namespace netns

// In a test function: fails where the suite must run (CI as root), else skips, with the reason.
#define NETNS_UNAVAILABLE(why)        \
  do {                                \
    if (netns::mustRun()) QFAIL(why); \
    QSKIP(why);                       \
  } while (false)
