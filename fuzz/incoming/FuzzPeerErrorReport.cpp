// Reads a peer's error report (command 120) from a binary property list: the reporter's token
// ("t" as data or base64 text), the failure reason ("fR", any number kind) and the failed
// message's UUID ("fU"), then the handling of that reason. Whatever the value kinds, nothing
// crashes and every reason has a handling.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "HVXAgent/store/incoming/NonMessagingPayloads.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/messaging/QJCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    hvx::fuzz::prepareProcess();
    return true;
  }();
  (void)quiet;
  const std::optional<hvx::ValueDictionary> message = QJDecodeDictionary(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  const hvx::store::PeerErrorReport report = hvx::store::readPeerErrorReport(*message);
  const hvx::store::PeerErrorReason handling = hvx::store::peerErrorReasonFor(report.reason);
  // A reason noted as a decryption error always forgets the peer's tokens too.
  if (handling.decryptionErrorType && !handling.forgetsTokens) std::abort();
  if (report.token && report.token->size() > size) std::abort();
  return 0;
}
