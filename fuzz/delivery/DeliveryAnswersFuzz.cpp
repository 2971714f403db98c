// Feeds what a peer sends back on the delivery controller's road to what reads it. Reader 0: the
// attachment store's answer to an upload, read by the transfer service and turned into the
// pointer a destination decrypts. Every value kept must be within the reader's bounds, and the
// pointer must hold exactly the values kept and survive its own encoding.
#include <cstdlib>
#include <iterator>
#include <span>

#include "HVXAgent/delivery/controller/AttachmentPointer.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/messaging/QJCoding.h"
#include "platform/transferservices/UploadAnswer.h"

namespace {

void checkBounded(const std::optional<std::string>& text) {
  if (text && (text->empty() || text->size() > platform::kMaxUploadAnswerStringBytes)) std::abort();
}

void readUploadAnswer(std::span<const uint8_t> bytes) {
  std::optional<QLTransferUploadResult> answer = platform::readUploadAnswer(bytes);
  if (!answer) return;
  if (bytes.size() > platform::kMaxUploadAnswerBytes) std::abort();
  checkBounded(answer->owner);
  checkBounded(answer->url);
  checkBounded(answer->signatureHex);
  if (!answer->url || !(answer->url->starts_with("http://") || answer->url->starts_with("https://"))) std::abort();
  if (answer->signatureHex && answer->signatureHex->size() % 2 != 0) std::abort();

  const hvx::ValueDictionary pointer = hvx::delivery::attachmentPointerDictionary(*answer);
  if (pointer.size() != size_t{answer->owner.has_value()} + 1 + size_t{answer->signatureHex.has_value()}) std::abort();
  // Strings the reader kept may still be text the encoder refuses (not UTF-8): then the
  // controller has nothing to send, which must not be mistaken for an empty pointer.
  std::optional<hvx::Data> encoded = QJEncodeDictionary(pointer);
  if (!encoded) return;
  std::optional<hvx::ValueDictionary> decoded = QJDecodeDictionary(*encoded);
  if (!decoded || *decoded != pointer) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !hvx::fuzz::prepareProcess()) return 0;
  // The first byte picks the reader, the rest is what it reads.
  using Reader = void (*)(std::span<const uint8_t>);
  static constexpr Reader kReaders[] = {&readUploadAnswer};
  kReaders[data[0] % std::size(kReaders)](std::span<const uint8_t>(data + 1, size - 1));
  return 0;
}
