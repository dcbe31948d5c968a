// What the running process has spent and holds, for benchmarks that measure
// one call in a child process of its own.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

namespace quorrel::bench {

// CPU time of the process in ms, user and system: page faults and giving
// memory back count, waiting for a core on a busy machine does not.
inline double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Resident memory now, in KiB.
inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peak resident memory of the process so far, in KiB.
inline long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace quorrel::bench
