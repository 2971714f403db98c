#pragma once

#include <cstdlib>
#include <string>

// The halvixd the message-path benchmarks start: this tree's, or another one named by
// HVX_BENCH_HALVIXD (an older build, to time it beside this one).
inline std::string messagePathHalvixd() {
  const char* other = std::getenv("HVX_BENCH_HALVIXD");
  return other && *other ? other : HVX_HALVIXD;
}
