#pragma once

#include <optional>
#include <string>

#include "platform/ipc/IpcMessage.h"
#include "platform/value/Data.h"

namespace platform {

// Turns a message into the bytes of one frame: the header and the binary property list of its
// body. The descriptors are not part of the bytes; the sender attaches them to the first byte.
class FrameEncoder {
 public:
  // Success: the frame's bytes, with the kind and ids of `message`. Failure (none, with a
  // reason): a body the property-list writer refuses or longer than 8 MiB, more than 8
  // descriptors, a uid that names no descriptor, a descriptor no uid names, a zero message id,
  // or reply ids that do not fit the kind. Pure; any thread.
  static std::optional<hvx::Data> encode(const IpcMessage& message, std::string* error);
};

}  // namespace platform
