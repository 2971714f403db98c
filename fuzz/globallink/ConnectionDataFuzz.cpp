// Feeds arbitrary bytes, as a peer could send them as its connection data, through the blob
// reader. What it reads must be direct candidates with an address, and building a blob of them
// again must read back to as many candidates.
#include <cstdlib>

#include "HVXAgent/globallink/connectiondata/ConnectionDataBlob.h"
#include "platform/foundation/HVXSockAddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const hvx::Data blob(data, data + size);
  const auto candidates = hvx::globallink::readConnectionDataBlob(blob);
  if (!candidates) return 0;
  for (const auto& candidate : *candidates) {
    if (candidate->type() > HVXStunCandidate::kTypePeerReflexive || !HVXSockAddrHasAddress(candidate->address())) {
      std::abort();
    }
  }
  if (candidates->empty()) return 0;
  const auto again = hvx::globallink::buildConnectionDataBlob(*candidates);
  if (!again) std::abort();
  const auto reread = hvx::globallink::readConnectionDataBlob(*again);
  if (!reread || reread->size() != candidates->size()) std::abort();
  return 0;
}
