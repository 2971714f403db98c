// Feeds arbitrary bytes to verify-and-expose as a message from a fixed sender to a fixed
// recipient, and to the message hash. A message that opens must hash alike twice; one that
// does not must come with an error code and a reason and leave the output untouched.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/crypto/Cryptone.h"

namespace {

// The fixed identities the seeds were sealed with (76-byte full-identity form, class D).
std::shared_ptr<CRNFullIdentity> fixedIdentity(uint8_t signingByte, uint8_t agreementByte) {
  std::vector<uint8_t> data = {'C', 'R', 'N', 'F', 0x01, 0x01, 'D', 0x00, 0x00, 0x20};
  data.insert(data.end(), 32, signingByte);
  data.push_back(0x00);
  data.push_back(0x20);
  data.insert(data.end(), 32, agreementByte);
  auto identity = CRNFullIdentityCreateFromData(data, nullptr);
  if (!identity) abort();
  return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<CRNFullIdentity> sender = fixedIdentity(0x11, 0x22);
  static const std::shared_ptr<CRNFullIdentity> recipient = fixedIdentity(0x33, 0x44);
  static const std::shared_ptr<CRNPublicIdentity> senderPublic = CRNPublicIdentityCopyFromPrivate(sender, nullptr);
  std::span<const uint8_t> input(data, size);

  std::vector<uint8_t> out = {0xab};
  CRNError error;
  if (CRNVerifyAndExposeMessage(input, senderPublic, recipient, out, &error)) {
    if (out.size() + 158 - 1 != size || out[0] != 0xab) abort();
  } else if (error.code == 0 || error.message.empty() || out != std::vector<uint8_t>{0xab}) {
    abort();
  }
  auto first = CRNCopyProtectedMsgHash(input, recipient, nullptr);
  auto second = CRNCopyProtectedMsgHash(input, recipient, nullptr);
  if (!first || first != second || first->size() != 32) abort();
  return 0;
}
