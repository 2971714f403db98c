// The decrypted descriptor of an incoming attachment, as a sender's device wrote it: optionally
// compressed, a binary property list with the upload's URL, signature and owner.
#include <cstddef>
#include <cstdint>
#include <span>

#include "HVXAgent/store/incoming/IncomingAttachmentDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const hvx::store::IncomingAttachmentDescriptor descriptor =
      hvx::store::IncomingAttachmentDescriptor::fromDecryptedBytes(std::span<const uint8_t>(data, size));
  if (descriptor.complete() && (descriptor.url->empty() || descriptor.owner->empty() || descriptor.signature->empty())) {
    __builtin_trap();  // a complete descriptor has three non-empty fields
  }
  return 0;
}
