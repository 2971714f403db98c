#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace platform {

struct LengthPrefixedFormat;

// The control socket's frame format (platform/framing): bodies of at most
// ControlProtocol::kMaxFrameBodyBytes.
const LengthPrefixedFormat& controlFrameFormat();

// Encoding and decoding of one control frame's body (a binary property-list dictionary).
class ControlFrame {
 public:
  // Success: header and body, ready to send. Failure: absent with a reason (a value the codec
  // cannot write, or a body above the frame limit). Any thread.
  static std::optional<hvx::Data> encode(const hvx::ValueDictionary& dictionary, std::string* error = nullptr);

  // Success: the dictionary. Failure: absent with a reason (not a property list, or not a
  // dictionary). Any thread.
  static std::optional<hvx::ValueDictionary> decodeBody(std::span<const uint8_t> body, std::string* error = nullptr);
};

}  // namespace platform
