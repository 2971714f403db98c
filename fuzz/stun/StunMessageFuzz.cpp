// Feeds arbitrary bytes, as a peer or a relay server could send them, through the STUN reader:
// the first byte's low bit picks the prefixed or the plain form. A message that reads is
// verified under a fixed key and its table written again; the rewrite must succeed, fit the
// lengths it reports and read back with the same known attributes in the same order.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/stun/HVXStunMessage.h"

namespace {

const uint8_t kStunFuzzKey[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                  0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const bool internal = data[0] & 1;
  ++data;
  --size;
  HVXStunMessage message(0);
  if (!message.readInputLengthInternal(data, static_cast<int32_t>(size), internal)) {
    if (message.numAttribute() != 0) std::abort();
    return 0;
  }
  HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(kStunFuzzKey, data, static_cast<int32_t>(size));

  HVXStunMessage rewrite(message.type());
  if (!message.transactionID() || !rewrite.setTransactionID(*message.transactionID())) std::abort();
  std::vector<uint16_t> known;
  for (int i = 0; i < message.numAttribute(); ++i) {
    const HVXStunAttribute* entry = message.attributeAt(i);
    if (!entry || !rewrite.addAttribute(entry)) std::abort();
    if (HVXStunAttributeValueTypeForType(entry->type) != 0) known.push_back(entry->type);
  }
  const int last = message.numAttribute() - 1;
  if (last >= 0 && message.attributeAt(last)->type == kHVXStunAttrMessageIntegrity &&
      message.attributeAt(last)->value.binaryData.len == kHVXStunMessageIntegrityLength) {
    rewrite.setKey(hvx::Data(kStunFuzzKey, kStunFuzzKey + sizeof(kStunFuzzKey)));
  }
  std::vector<uint8_t> buffer(21 + HVXStunMessage::kMaxAttributes * (4 + kHVXStunBinaryDataCapacity));
  int32_t length = 0;
  if (!rewrite.writeOutputLengthInternal(buffer, &length, internal)) std::abort();
  if (length != static_cast<int32_t>((internal ? 1 : 0) + HVXStunMessage::kHeaderLength + rewrite.len())) std::abort();
  if (rewrite.key() && !HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(kStunFuzzKey, buffer.data(), length)) {
    std::abort();
  }

  HVXStunMessage reread(0);
  if (!reread.readInputLengthInternal(buffer.data(), length, internal)) std::abort();
  if (reread.type() != (message.type() & 0xFFFF) || reread.numAttribute() != static_cast<int>(known.size())) std::abort();
  for (int i = 0; i < reread.numAttribute(); ++i) {
    if (reread.attributeAt(i)->type != known[static_cast<size_t>(i)]) std::abort();
  }
  return 0;
}
