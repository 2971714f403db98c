#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/value/Data.h"

namespace plisttest {

// Assembles a binary property list from raw object bytes, so that a test can build any
// malformation: wrong trailer fields, offsets that point anywhere, counts that lie.
struct BinaryPlistBuilder {
  std::vector<hvx::Data> objects;
  unsigned offsetSize = 1;
  unsigned refSize = 1;
  uint64_t top = 0;
  std::optional<uint64_t> objectCount;       // instead of objects.size()
  std::optional<uint64_t> offsetTableStart;  // instead of where the table lands
  std::vector<std::pair<size_t, uint64_t>> offsets;  // (object, offset) instead of the real one
  const char* magic = "bplist00";

  static void appendBigEndian(hvx::Data& out, uint64_t n, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(i < 8 ? static_cast<uint8_t>(n >> (8 * i)) : 0);
  }

  hvx::Data build() const {
    hvx::Data out(magic, magic + 8);
    std::vector<uint64_t> at;
    for (const hvx::Data& object : objects) {
      at.push_back(out.size());
      out.insert(out.end(), object.begin(), object.end());
    }
    for (const auto& [object, offset] : offsets) at[object] = offset;
    const uint64_t table = out.size();
    for (uint64_t offset : at) appendBigEndian(out, offset, offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(static_cast<uint8_t>(refSize));
    appendBigEndian(out, objectCount.value_or(objects.size()), 8);
    appendBigEndian(out, top, 8);
    appendBigEndian(out, offsetTableStart.value_or(table), 8);
    return out;
  }
};

}  // namespace plisttest
