// What a benchmark prints beside its figures on a shared machine: the load average, and the CPU
// time it compares (getrusage: RUSAGE_SELF, RUSAGE_THREAD or RUSAGE_CHILDREN).
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string loadNow() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "?";
  char b[64];
  std::snprintf(b, sizeof b, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return b;
}

inline double cpuSeconds(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
