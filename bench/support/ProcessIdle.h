#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/ChildProcess.h"

namespace hvx::bench {

// CPU time a process has used (utime + stime of /proc/<pid>/stat, in clock ticks), or -1.
inline long long processCPUTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long ticks = 0;
  // Fields 14 and 15, counted after the command name (field 2).
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::atoll(field.c_str());
  }
  return fields ? ticks : -1;
}

// Until a started daemon used no CPU between two looks at its output (about 0.1 s apart),
// bounded by the started program's waits: its start-up work then does not run beside a
// measurement.
inline void waitUntilIdle(hvx::test::ChildProcess& process) {
  long long last = -2;
  process.waitUntil([&] {
    const long long now = processCPUTicks(process.pid());
    const bool idle = now == last;
    last = now;
    return idle || now < 0;
  });
}

}  // namespace hvx::bench
