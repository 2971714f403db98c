// Feeds arbitrary bytes, as a client of the control socket could send them, through the frame
// decoder and the request decoder. The first byte picks the read size, so frames split across
// reads are covered. A request that decodes must travel again unchanged.
#include <algorithm>
#include <cstdlib>

#include "platform/control/ControlFrame.h"
#include "platform/control/ControlFrameDecoder.h"
#include "platform/control/ControlReply.h"
#include "platform/control/ControlRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  platform::ControlFrameDecoder decoder;
  for (size_t at = 0; at < size; at += chunk) {
    decoder.append(std::span<const uint8_t>(data + at, std::min(chunk, size - at)));
    for (;;) {
      hvx::Data body;
      std::string error;
      platform::ControlFrameDecoder::Status status = decoder.next(body, &error);
      if (status == platform::ControlFrameDecoder::Status::needMore) break;
      if (status == platform::ControlFrameDecoder::Status::malformed) {
        if (error.empty()) std::abort();
        return 0;
      }
      std::optional<hvx::ValueDictionary> dictionary = platform::ControlFrame::decodeBody(body, &error);
      if (!dictionary) continue;  // the server closes the connection here
      (void)platform::ControlReply::fromDictionary(*dictionary);
      std::optional<platform::ControlRequest> request = platform::ControlRequest::fromDictionary(*dictionary, &error);
      if (!request) continue;  // the server answers with an error here
      if (request->command().empty()) std::abort();
      std::optional<hvx::Data> again = platform::ControlFrame::encode(request->toDictionary());
      if (!again) continue;  // a request above the frame limit once re-encoded
      platform::ControlFrameDecoder check;
      check.append(*again);
      hvx::Data checkBody;
      if (check.next(checkBody) != platform::ControlFrameDecoder::Status::frame) std::abort();
      auto reread = platform::ControlFrame::decodeBody(checkBody);
      if (!reread || !(hvx::Value(*reread) == hvx::Value(*dictionary))) std::abort();
    }
  }
  return 0;
}
