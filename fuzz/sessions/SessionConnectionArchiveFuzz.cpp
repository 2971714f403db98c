// Feeds the peer's connection data of a legacy session to the archive reader: anything but a
// dictionary of the four keys of their kinds is refused, and what is taken writes back to an
// archive that reads the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "HVXAgent/sessions/connection/SessionConnectionArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<hvx::SessionConnectionArchive> archive =
      hvx::decodeSessionConnectionArchive(std::span<const uint8_t>(data, size));
  if (!archive) return 0;
  const std::optional<hvx::Data> written = hvx::encodeSessionConnectionArchive(*archive);
  if (!archive->connectionData && !archive->skeData) {
    if (written) std::abort();
    return 0;
  }
  if (!written) std::abort();
  const std::optional<hvx::SessionConnectionArchive> again = hvx::decodeSessionConnectionArchive(*written);
  if (!again || again->connectionData != archive->connectionData || again->skeData != archive->skeData ||
      again->callInfoData != archive->callInfoData || again->cn != archive->cn)
    std::abort();
  return 0;
}
