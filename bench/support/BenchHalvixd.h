#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace hvx::bench {

// The halvixd a benchmark starts: this tree's, or another one named by HVX_BENCH_HALVIXD (an older
// build, to time it beside this one in the same minutes). The benchmark's target defines
// HVX_HALVIXD.
inline std::string benchHalvixd() {
  const char* other = std::getenv("HVX_BENCH_HALVIXD");
  return other && *other ? other : HVX_HALVIXD;
}

// The median of `values`; -1 when there are none.
inline double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace hvx::bench
