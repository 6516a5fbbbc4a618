// bench_launch PROGRAM [ARGS...]: runs PROGRAM with VARROWMEDE_BENCH_T0_NS set to CLOCK_MONOTONIC
// read just before the exec, so that the program can time its start-up from there with the same
// clock at nanosecond grain (the kernel's process start time comes in 10 ms ticks).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_launch PROGRAM [ARGS...]\n");
    return 2;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string t0 =
      std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  setenv("VARROWMEDE_BENCH_T0_NS", t0.c_str(), 1);
  execvp(argv[1], argv + 1);
  std::perror("bench_launch: exec");
  return 127;
}
