// An encryption controller that protects nothing and runs every block inline on the caller's
// thread: the base of the companion tests' scripted controllers, which override only what their
// case looks at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "platform/value/Value.h"

namespace hvx::tunneldelivery::testing {

// Every override is harmless by itself, so a derived controller replaces just the calls its case
// needs. The message and note calls do nothing with their input, while the two perform calls
// really run their block, so code that hops onto an encryption queue still makes progress.
class InlineEncryptionController : public ::HVXEncryptionController {
 public:
  // The completion is dropped, not called: code that waits for it hears nothing, neither success
  // nor failure. A case that needs the flow to go on after encrypting has to override this and
  // call the completion itself; the decrypting counterpart below behaves the same.
  void encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
      const hvx::Data&, const std::string&, const hvx::Value&, const std::string&, const hvx::Data&, const std::string&,
      int64_t, EncryptionCompletion) override {}
  void decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
      const hvx::Data&, const std::string&, const hvx::Value&, const std::string&, const std::optional<hvx::Data>&,
      const std::string&, int64_t, int64_t, EncryptionCompletion) override {}
  // No value comes back and the int64_t out parameters are left unwritten, so a caller reads there
  // whatever it put in before the call. The same holds for the other three calls that answer an
  // optional.
  std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(const hvx::Data&,
                                                                              const std::optional<hvx::Data>&, int64_t*,
                                                                              const std::optional<std::string>&, int64_t,
                                                                              int64_t*) override {
    return std::nullopt;
  }
  std::optional<hvx::Data> encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data&, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t*, int64_t, int64_t*) override {
    return std::nullopt;
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(const hvx::Data&,
                                                                                const std::optional<hvx::Data>&, int64_t,
                                                                                const std::optional<std::string>&,
                                                                                int64_t, int64_t*) override {
    return std::nullopt;
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data&, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t, int64_t, int64_t*) override {
    return std::nullopt;
  }
  void noteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(const hvx::Data&, const std::string&,
                                                                         const std::string&, const std::string&,
                                                                         const std::optional<hvx::Data>&,
                                                                         int64_t) override {}
  void noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(const hvx::Data&, const std::string&,
                                                                         const std::string&, const std::string&,
                                                                         const std::optional<hvx::Data>&,
                                                                         int64_t) override {}
  void noteRemoteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(const hvx::Data&, const std::string&,
                                                                               const std::string&, const std::string&,
                                                                               const std::optional<hvx::Data>&,
                                                                               int64_t) override {}
  void noteRemoteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(const hvx::Data&, const std::string&,
                                                                               const std::string&, const std::string&,
                                                                               const std::optional<hvx::Data>&,
                                                                               int64_t) override {}
  // Accepts whatever priority is asked about, because blocks run on the caller's thread and not on
  // a queue of that priority.
  void checkThreadPriority(int64_t) override {}
  // The block has finished when this returns, although callers may expect it to run later. A lock
  // the caller holds is therefore still held while the block runs. An empty block is skipped.
  void performBlockPriority(Block block, int64_t) override {
    if (block) block();
  }
  // The wait flag makes no difference: even with false the work is done before the return. A case
  // that must tell waiting from posting has to override this and look at the flag.
  void performBlockWaitUntilDonePriority(Block block, bool, int64_t) override {
    if (block) block();
  }
};

}  // namespace hvx::tunneldelivery::testing
