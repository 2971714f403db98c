// Feeds a client's metadata block to the direct path's command reader with a recording link
// manager: it never reads past the block, runs at most one command per field, and passes on
// key-exchange data only as long as its size field announced.
#include <cstdint>
#include <cstdlib>

#include "HVXAgent/sessions/session/ClientChannelMetadata.h"
#include "tests/HVXAgent/sessions/SessionChannelRecorders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  hvx::sessions::testing::SessionRecordingLinks links;
  size_t preConnectionBytes = 0;
  size_t preConnectionFields = 0;
  size_t signals = 0;
  hvx::sessions::ClientMetadataCallbacks callbacks;
  callbacks.sendPreConnectionData = [&](const hvx::Data& bytes) {
    if (bytes.size() > 255) std::abort();
    preConnectionBytes += bytes.size();
    ++preConnectionFields;
  };
  callbacks.cellularSignal = [&](int32_t, int32_t, int32_t) { ++signals; };
  // A copy of exactly `size` bytes, so a read past the block is caught.
  uint8_t* block = size ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
  for (size_t i = 0; i < size; ++i) block[i] = data[i];
  const hvx::sessions::ClientMetadataOutcome outcome =
      hvx::sessions::runClientMetadataCommands(&links, "FUZZ", block, static_cast<uint32_t>(size), callbacks);
  std::free(block);
  const size_t fields = size / 3;
  if (links.calls.size() > fields || preConnectionFields > fields || signals > fields) std::abort();
  if (preConnectionBytes + 3 * preConnectionFields > size) std::abort();
  if ((outcome.linkID || outcome.trafficClass) && size < 4) std::abort();
  return 0;
}
