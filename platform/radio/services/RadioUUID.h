#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A radio peer's identifier (a Bluetooth identifier): 16 bytes, printed as the canonical
// upper-case text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX". Pure; any thread.
class RadioUUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  RadioUUID() = default;  // all zero
  explicit RadioUUID(const Bytes& bytes) : bytes_(bytes) {}

  // The UUID of that text form (hex digits of either case, hyphens after the 8th, 12th, 16th
  // and 20th digit); none for any other text.
  static std::optional<RadioUUID> fromString(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string string() const;  // upper case
  std::string description() const { return string(); }

  friend auto operator<=>(const RadioUUID&, const RadioUUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace platform
