#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/push/PushFrames.h"

namespace hvx::pushd {

// How one send is routed, read from its body alone. Pure; any thread.
struct PushRoute {
  struct Target {
    hvx::Data token;
    hvx::ValueDictionary message;  // what the target receives
  };
  enum class Kind {
    fanOut,         // a "dtl" array: one target per entry
    single,         // a top-level "t"
    serverCommand,  // neither: the send is for the server
    refused,        // `code` says why; nothing is delivered
  };
  Kind kind = Kind::refused;
  std::vector<Target> targets;
  int64_t code = 0;
};

// Routes `send` from `senderToken`. Each target's message holds the body's entries without
// "dtl", "fcn" and "flc", the entry's own entries over them, the sender's token under "t", the
// send's command under "c" and `serverTimeMilliseconds` under "e". A body whose encoded size is
// above `maxBodySize` is refused with PushCodes::kTooLarge; a "dtl" that is not an array of
// dictionaries each holding data under "t", or a "t" that is not data, with kMalformedSend.
PushRoute routePushSend(const platform::PushSendFrame& send, const hvx::Data& senderToken,
                        int64_t serverTimeMilliseconds, int64_t maxBodySize);

}  // namespace hvx::pushd
