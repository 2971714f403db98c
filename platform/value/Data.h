#pragma once

#include <cstdint>
#include <vector>

namespace hvx {

// Bytes as every library passes them: payloads, tokens, keys, file contents.
using Data = std::vector<uint8_t>;

}  // namespace hvx
