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
  // What the process holds for frames that have begun to arrive, over every connection
  // (UnfinishedFrameBudget). A frame whose body is at most kFrameShareBytes long (a set-up, most
  // requests) is its connection's share: never refused, held outside the cap. Bodies longer
  // than kLargeFrameBodyLength (more than one read) are large frames: they may take only what is
  // left of the cap once kSmallFrameRoomBytes is kept back, so connections holding large frames
  // half sent never keep a short one from being read.
  static constexpr size_t kUnfinishedFramesCapBytes = size_t{32} << 20;
  static constexpr size_t kFrameShareBytes = size_t{16} << 10;
  static constexpr size_t kLargeFrameBodyLength = kReadChunk;
  static constexpr size_t kSmallFrameRoomBytes = size_t{8} << 20;
  // A frame that has begun to arrive and gets no further byte for this long closes its
  // connection; so does one not complete this long after its first byte, however steadily its
  // bytes come. Both may be set in conf/ipc.plist (UnfinishedFrameTimeLimits).
  static constexpr double kUnfinishedFrameIdleSeconds = 30;
  static constexpr double kFrameTimeLimitSeconds = 60;
};

}  // namespace platform
