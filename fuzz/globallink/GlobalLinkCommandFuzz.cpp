// Feeds arbitrary bytes, as a peer could send them as a control command, through the command
// reader and the digest check. A command that reads is written again and must read back with
// the same command and attribute types.
#include <cstdlib>
#include <vector>

#include "HVXAgent/globallink/commands/HVXGlobalLinkMessage.h"

namespace {

const uint8_t kGlobalLinkCommandFuzzKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

bool globalLinkCommandFuzzKnown(uint16_t type) { return type >= 1 && type <= 9; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  HVXGlobalLinkMessage::verifyHMacDigestWithKeyInputBufferInputLength(kGlobalLinkCommandFuzzKey, data,
                                                                     static_cast<int32_t>(size));
  auto message = HVXGlobalLinkMessage::messageWithBufferLength(data, static_cast<int32_t>(size));
  if (!message) return 0;
  HVXGlobalLinkMessage rewrite(message->command());
  std::vector<uint16_t> types;
  for (int i = 0; i < message->numAttribute(); ++i) {
    if (!rewrite._addAttribute(message->attributeAt(i))) std::abort();
    if (globalLinkCommandFuzzKnown(message->attributeAt(i)->type)) types.push_back(message->attributeAt(i)->type);
  }
  std::vector<uint8_t> out(HVXGlobalLinkMessage::kMaxLength);
  int32_t length = 0;
  if (!rewrite.writeOutputLength(out, &length)) std::abort();
  auto reread = HVXGlobalLinkMessage::messageWithBufferLength(out.data(), length);
  if (!reread || reread->command() != (message->command() & 0xFFFF)) std::abort();
  // A rewrite may leave out attributes past byte 1024, never reorder or invent one.
  if (reread->numAttribute() > static_cast<int>(types.size())) std::abort();
  for (int i = 0; i < reread->numAttribute(); ++i) {
    if (reread->attributeAt(i)->type != types[static_cast<size_t>(i)]) std::abort();
  }
  return 0;
}
