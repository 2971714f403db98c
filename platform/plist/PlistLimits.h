#pragma once

#include <cstddef>
#include <cstdint>

namespace hvx {

// What the property-list codecs accept, in both directions: nothing is written that the
// readers would refuse. The figures are in docs/formats.md.
struct PlistLimits {
  // Containers nested deeper than this are refused (a container at the top is depth 1).
  static constexpr size_t kMaxDepth = 32;

  // Values a binary property list may expand to, counting every object each time it is
  // reached (a shared object referenced twice counts twice; dictionary keys count).
  uint64_t maxExpandedValues = uint64_t{1} << 20;
  // String and data payload bytes, counted the same way.
  uint64_t maxExpandedBytes = uint64_t{64} << 20;
};

}  // namespace hvx
