#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The destination forms the account's send path tells apart before it splits local from remote
// (docs/formats.md, "Destination split"). Pure, total functions over text that comes from
// clients; any thread.
namespace hvx::delivery {

inline constexpr std::string_view kSelfTokenDestinationPrefix = "self-token:";
inline constexpr std::string_view kDeviceDestinationPrefix = "device:";
inline constexpr std::string_view kTokenDestinationPrefix = "token:";
// Inside a token destination's URI: the local paired device.
inline constexpr std::string_view kLocalURIPlaceholder = "__localURI__";

// "self-token:" (any letter case), a hex push token, optionally "/" and a URI.
struct SelfTokenDestination {
  // The bytes of the text before the first "/"; empty when that text is not an even run of hex
  // digits.
  std::vector<uint8_t> token;
  // The text after the first "/"; none when nothing follows it or there is no "/".
  std::optional<std::string> uri;

  friend bool operator==(const SelfTokenDestination&, const SelfTokenDestination&) = default;
};
// None when the destination lacks the prefix.
std::optional<SelfTokenDestination> parseSelfTokenDestination(std::string_view destination);

// Exactly the default-paired-device constant.
bool isDefaultPairedDeviceDestination(std::string_view destination);

// The unique ID after "device:" (any letter case), possibly empty; none without the prefix.
std::optional<std::string> deviceDestinationUniqueID(std::string_view destination);

// Starts with "token:" in any letter case.
bool hasTokenDestinationPrefix(std::string_view destination);

// A token destination's URI and push token.
struct TokenDestinationParts {
  std::string uri;
  std::vector<uint8_t> token;

  friend bool operator==(const TokenDestinationParts&, const TokenDestinationParts&) = default;
};
// Both parts of a well-formed token destination with a non-empty URI; none for anything else
// (a "token:" destination missing either is malformed).
std::optional<TokenDestinationParts> parseTokenDestination(std::string_view destination);

// The URI holds the local placeholder, in any letter case.
bool isLocalPlaceholderURI(std::string_view uri);

}  // namespace hvx::delivery
