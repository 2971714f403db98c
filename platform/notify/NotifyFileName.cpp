/*
 * Escapes a notify name byte by byte into a file name and switches to a digest when the result
 * grows too long.
 */
#include "platform/notify/NotifyFileName.h"

#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"

namespace platform {
namespace {

// A leading dot is refused because isStateFile treats dot files as something else: ".lock" becomes
// "%2Elock". '%' is refused too, so a literal "%2E" cannot collide with an escaped dot.
bool standsAsItIs(unsigned char c, bool first) {
  if (c == '.') return !first;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> NotifyFileName::forName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because a negative char would index outside kHex; byte 0xE9 gives "%E9".
    const auto c = static_cast<unsigned char>(name[i]);
    if (standsAsItIs(c, i == 0)) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 0x0F]);
    }
    // Exactly 200 characters still pass; one byte adds at most three, so the loop stops by 203.
    if (escaped.size() > kMaxEscapedLength) break;
  }
  if (escaped.size() <= kMaxEscapedLength) return escaped;
  // '~' never appears in an escaped name, so hashed names cannot meet escaped ones.
  auto digest = hvx::crypto::sha256(
      hvx::crypto::ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  if (!digest) return std::nullopt;
  std::string hashed(1, '~');
  hashed += hvx::crypto::hexString(*digest);
  return hashed;
}

bool NotifyFileName::isStateFile(std::string_view fileName) {
  return !fileName.empty() && fileName.front() != '.';
}

}  // namespace platform
