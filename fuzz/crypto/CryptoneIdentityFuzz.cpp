// Feeds arbitrary bytes to both identity parsers. Whatever they accept must serialize back to
// exactly the same bytes (the layouts have one encoding per identity), and whatever they refuse
// must come with an error code and a reason.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/crypto/Cryptone.h"

namespace {

void checkFullIdentity(std::span<const uint8_t> input) {
  CRNError error;
  auto identity = CRNFullIdentityCreateFromData(input, &error);
  if (!identity) {
    if (error.code == 0 || error.message.empty()) abort();
    return;
  }
  std::vector<uint8_t> again;
  if (!CRNFIAppendSerialization(identity, again, nullptr) || !std::equal(again.begin(), again.end(), input.begin(), input.end())) {
    abort();
  }
  std::vector<uint8_t> publicData;
  if (!CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(identity, nullptr), publicData, nullptr) ||
      !CRNPublicIdentityCreateFromData(publicData, nullptr)) {
    abort();  // the public half of any identity we accept must itself be acceptable
  }
}

void checkPublicIdentity(std::span<const uint8_t> input) {
  CRNError error;
  auto identity = CRNPublicIdentityCreateFromData(input, &error);
  if (!identity) {
    if (error.code == 0 || error.message.empty()) abort();
    return;
  }
  std::vector<uint8_t> again;
  if (!CRNPIAppendSerialization(identity, again, nullptr) || !std::equal(again.begin(), again.end(), input.begin(), input.end())) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  checkFullIdentity(input);
  checkPublicIdentity(input);
  return 0;
}
