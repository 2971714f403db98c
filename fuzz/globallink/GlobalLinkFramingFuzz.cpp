// The relay stream framing over arbitrary bytes cut at the points the input names: every
// prefix of a packet asks for more bytes or fails, the same packets come out however the stream
// is cut, and no length points before the bytes it was given.
#include <cstdlib>
#include <vector>

#include "HVXAgent/globallink/link/GlobalLink.h"

namespace {

// The packet lengths of `bytes` fed whole; stops at the first refusal (-2) or incomplete packet.
std::vector<int64_t> globalLinkFramingFuzzCut(const HVXSimpleUInt16List& channels, const uint8_t* bytes, size_t size) {
  std::vector<int64_t> lengths;
  size_t at = 0;
  while (at < size) {
    bool channelData = false;
    const int64_t length = HVXGlobalLinkRelayStreamPacketLength(channels, bytes + at, size - at, &channelData);
    if (length == -1) break;
    if (length < 0) {
      lengths.push_back(length);
      break;
    }
    if (length < 4) std::abort();
    if (static_cast<size_t>(length) > size - at) break;
    lengths.push_back(length);
    at += static_cast<size_t>(length);
  }
  return lengths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  HVXSimpleUInt16List channels;
  HVXSimpleUInt16ListInit(&channels, 16);
  const size_t channelCount = data[0] % 4;
  if (size < 2 + channelCount * 2) {
    HVXSimpleUInt16ListDestroy(&channels);
    return 0;
  }
  for (size_t i = 0; i < channelCount; ++i) {
    HVXSimpleUInt16ListAdd(&channels, static_cast<uint16_t>(data[2 + i * 2] | (data[3 + i * 2] << 8)));
  }
  const uint8_t step = static_cast<uint8_t>(data[1] | 1);
  const uint8_t* stream = data + 2 + channelCount * 2;
  const size_t streamSize = size - 2 - channelCount * 2;
  const std::vector<int64_t> whole = globalLinkFramingFuzzCut(channels, stream, streamSize);

  // The same stream arriving in pieces of `step` bytes, as a reader buffering them would see it.
  std::vector<uint8_t> buffered;
  std::vector<int64_t> pieces;
  bool stopped = false;
  for (size_t at = 0; at < streamSize && !stopped; at += step) {
    const size_t end = std::min(streamSize, at + step);
    buffered.insert(buffered.end(), stream + at, stream + end);
    while (!buffered.empty()) {
      bool channelData = false;
      const int64_t length = HVXGlobalLinkRelayStreamPacketLength(channels, buffered.data(), buffered.size(),
                                                                  &channelData);
      if (length == -1) break;
      if (length < 0) {
        pieces.push_back(length);
        stopped = true;
        break;
      }
      if (static_cast<size_t>(length) > buffered.size()) break;
      pieces.push_back(length);
      buffered.erase(buffered.begin(), buffered.begin() + length);
    }
  }
  if (pieces != whole) std::abort();
  HVXSimpleUInt16ListDestroy(&channels);
  return 0;
}
