#pragma once
// Small helpers shared by the benchmarks: a process's resident memory and one
// aligned line per figure with its budget beside it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace vt::bench {

// VmRSS of a process in KiB; -1 when it cannot be read.
inline long residentKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User plus system CPU time of a process in seconds; -1 when it cannot be read.
inline double cpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The value at rank ceil(p·n) of a sorted, non-empty list.
inline double percentile(const std::vector<double>& sorted, double p) {
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// One figure: what, value with the given decimals, unit, budget ("none yet" until one is set).
inline void report(const char* what, double value, const char* unit, const char* budget, int decimals = 0) {
  std::printf("%-60s %12.*f %-10s budget: %s\n", what, decimals, value, unit, budget);
  std::fflush(stdout);
}

}  // namespace vt::bench
