#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hvx::crypto {

// The common names (CN) of a DER certificate's subject, in the order the subject lists them, as
// UTF-8. None for bytes that are not exactly one certificate; an empty list for a subject without
// a common name. Any thread.
std::optional<std::vector<std::string>> certificateCopyCommonNames(std::span<const uint8_t> der);

}  // namespace hvx::crypto
