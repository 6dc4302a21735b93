#pragma once
// Small helpers shared by the benchmarks: a process's resident memory and one
// aligned line per figure with its budget beside it.
#include <cstdio>
#include <fstream>
#include <string>

namespace vt::bench {

// VmRSS of a process in KiB; -1 when it cannot be read.
inline long residentKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One figure: what, value with the given decimals, unit, budget ("none yet" until one is set).
inline void report(const char* what, double value, const char* unit, const char* budget, int decimals = 0) {
  std::printf("%-60s %12.*f %-10s budget: %s\n", what, decimals, value, unit, budget);
  std::fflush(stdout);
}

}  // namespace vt::bench
