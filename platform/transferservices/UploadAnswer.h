#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/value/ValueDictionary.h"

// What an upload to the attachment store gave back (docs/formats.md, "Attachment transfer"):
// each value only when the store named it, as a string.
struct QLTransferUploadResult {
  std::optional<std::string> owner;
  std::optional<std::string> url;
  std::optional<std::string> signatureHex;
  int64_t fileSize = 0;  // bytes uploaded
};

namespace platform {

// Bounds of the answer the stand-in reads.
inline constexpr size_t kMaxUploadAnswerBytes = 64 * 1024;
inline constexpr size_t kMaxUploadAnswerStringBytes = 4096;

// Reads the store's answer to a successful upload: a property-list dictionary within
// kMaxUploadAnswerBytes whose "owner", "url" and "signature-hex" are taken when they are
// non-empty strings within kMaxUploadAnswerStringBytes; "signature-hex" only when it is an even
// run of hexadecimal digits, "url" only when it is http or https. None when the bytes are not
// such a dictionary or it names no URL (an upload nobody could fetch). Pure; any thread.
std::optional<QLTransferUploadResult> readUploadAnswer(std::span<const uint8_t> bytes);

}  // namespace platform
