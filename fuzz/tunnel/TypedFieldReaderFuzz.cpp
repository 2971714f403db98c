// Feeds arbitrary bytes, as a peer could send them, through the typed-field reader. Every field it
// hands out must lie inside the input, the fields and their headers must cover exactly the bytes
// read, and writing the fields again must give those bytes back.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/foundation/HVXByteBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HVXByteBuffer reader;
  HVXByteBufferInitForRead(&reader, data, size);
  std::vector<uint8_t> rewritten(size);
  HVXByteBuffer writer;
  HVXByteBufferInitForWrite(&writer, rewritten.data(), rewritten.size());
  size_t consumed = 0;
  uint8_t type = 0;
  const uint8_t* value = nullptr;
  uint16_t length = 0;
  while (HVXByteBufferReadField(&reader, &type, &value, &length)) {
    if (value < data || value + length > data + size) std::abort();
    consumed += kHVXByteBufferFieldHeaderBytes + length;
    if (!HVXByteBufferWriteField(&writer, type, value, length)) std::abort();
  }
  if (HVXByteBufferReadField(&reader, &type, &value, &length)) std::abort();  // the end stays the end
  if (writer.position != consumed || (consumed != 0 && std::memcmp(rewritten.data(), data, consumed) != 0)) {
    std::abort();
  }
  return 0;
}
