#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The figures of the IPC transport (docs/formats.md, "IPC transport").
struct IpcLimits {
  static constexpr size_t kHeaderLength = 24;
  // Bodies longer than this close the connection that sent them.
  static constexpr uint32_t kMaxBodyLength = 8u << 20;
  static constexpr size_t kMaxDescriptorsPerFrame = 8;
  // Bytes a connection may hold unsent; the send that would pass it disconnects the peer.
  static constexpr size_t kMaxQueuedSendBytes = size_t{16} << 20;
  // Largest single read; bodies are gathered over several reads, so a header alone never
  // makes the receiver allocate its full body length.
  static constexpr size_t kReadChunk = 64u << 10;
  // A frame that has begun to arrive and gets no further byte for this long closes its
  // connection (the bytes held for unfinished frames have a cap: UnfinishedFrameBudget).
  static constexpr double kUnfinishedFrameIdleSeconds = 30;
};

}  // namespace platform
