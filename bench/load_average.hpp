#pragma once
// The machine's load average as the benches print it beside their figures.

#include <cstdio>
#include <fstream>
#include <string>

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
  return buf;
}

/// The one-minute load average alone.
inline double load_1min() {
  std::ifstream in("/proc/loadavg");
  double a = 0;
  in >> a;
  return a;
}
