// bench_cpu PID...: prints, per process, the CPU time it has used so far in seconds (user and
// system, all its threads, those that have ended included), read from its process CPU clock at
// nanosecond grain. /proc/PID/stat's utime + stime count the same whole process but in 10 ms
// ticks, too coarse for an idle process; summing /proc/PID/task/*/schedstat is fine-grained but
// loses every thread that ended.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_cpu PID...\n");
    return 2;
  }
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    clockid_t clock{};
    timespec used{};
    const auto pid = static_cast<pid_t>(std::strtol(argv[i], nullptr, 10));
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) {
      std::fprintf(stderr, "bench_cpu: no CPU clock for %s\n", argv[i]);
      std::printf("nan\n");
      failed = 1;
      continue;
    }
    std::printf("%.9f\n", static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9);
  }
  return failed;
}
