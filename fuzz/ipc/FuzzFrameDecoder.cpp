// The IPC frame decoder on arbitrary streams. The first byte chooses how the stream is cut
// into reads (low nibble + 1 bytes per read, or whole buffers when it is 0xF) and how many
// descriptors ride with the first read (high nibble); the rest is the stream. Every
// descriptor handed over must be closed by the end, whatever the decoder decided.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ipc/FrameDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t readSize = (data[0] & 0x0f) == 0x0f ? SIZE_MAX : (data[0] & 0x0f) + 1;
  const size_t descriptorCount = data[0] >> 4;
  data += 1;
  size -= 1;

  std::vector<int> opened;
  {
    std::vector<hvx::UniqueFd> descriptors;
    for (size_t i = 0; i < descriptorCount; ++i) {
      descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      opened.push_back(descriptors.back().get());
    }
    platform::FrameDecoder decoder;
    std::vector<platform::IpcMessage> frames;
    size_t offset = 0;
    bool first = true;
    while (offset < size && !decoder.failed()) {
      std::span<uint8_t> target = decoder.nextReadBuffer();
      if (target.empty()) std::abort();  // a live decoder always wants bytes
      const size_t count = std::min({target.size(), readSize, size - offset});
      std::memcpy(target.data(), data + offset, count);
      offset += count;
      platform::FrameDecoder::Result result =
          decoder.commit(count, first ? std::move(descriptors) : std::vector<hvx::UniqueFd>());
      first = false;
      if (result.status == platform::FrameDecoder::Result::Status::frame) {
        // A frame is a dictionary whose uids all name descriptors it holds.
        if (result.message->descriptorCount() > 8) std::abort();
        (void)hvx::Value(result.message->body()).description();
        frames.push_back(std::move(*result.message));
      }
    }
  }
  for (int fd : opened) {
    if (::fcntl(fd, F_GETFD) != -1) std::abort();  // a descriptor leaked
  }
  return 0;
}
