// Feeds arbitrary bytes, as a device connected to hvx-pushd could send them, through the frame
// reader and the decoder of device frames the server uses. The first byte picks the read size,
// so frames split across reads are covered. A frame that decodes must travel again unchanged.
#include <algorithm>
#include <cstdlib>

#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  platform::PushFrameReader reader;
  for (size_t at = 0; at < size; at += chunk) {
    reader.append(std::span<const uint8_t>(data + at, std::min(chunk, size - at)));
    for (;;) {
      hvx::ValueDictionary body;
      std::string error;
      const platform::PushFrameReader::Status status = reader.next(body, &error);
      if (status == platform::PushFrameReader::Status::needMore) break;
      if (status == platform::PushFrameReader::Status::malformed) {
        if (error.empty()) std::abort();
        return 0;  // the server closes the connection here
      }
      std::optional<platform::PushClientFrame> frame = platform::decodePushClientFrame(body, &error);
      if (!frame) {
        if (error.empty()) std::abort();
        return 0;  // and here
      }
      const hvx::ValueDictionary again = platform::pushFrameDictionary(*frame);
      std::optional<platform::PushClientFrame> reread = platform::decodePushClientFrame(again);
      if (!reread || reread->index() != frame->index() || !(platform::pushFrameDictionary(*reread) == again)) {
        std::abort();
      }
      std::optional<hvx::Data> bytes = platform::encodePushFrame(again);
      if (!bytes) continue;  // a body whose rewrite passes the limit
      platform::PushFrameReader check;
      check.append(*bytes);
      hvx::ValueDictionary checked;
      if (check.next(checked) != platform::PushFrameReader::Status::frame || !(checked == again)) std::abort();
    }
  }
  return 0;
}
