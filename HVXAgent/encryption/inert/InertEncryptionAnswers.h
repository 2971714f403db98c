#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "platform/runtime/Queue.h"

namespace hvx::encryption {

// How the encryption controller answers the requests it cannot serve yet: logged once per
// operation, each completion called once on the main queue with a failure, each synchronous
// form answering none with the failed scheme's error type. Error types: 201 encryption failed,
// 200 decryption failed (public/private).
inline constexpr int64_t kInertEncryptErrorType = 201;
inline constexpr int64_t kInertDecryptErrorType = 200;

// The completion is posted, not called in place, so it does not run inside the caller's own
// request. The log line comes before the check for an empty completion, so a request that wants no
// answer is still logged.
inline void answerEncryptionInert(std::string_view operation, const std::optional<hvx::Data>& token,
                                  ::HVXEncryptionController::EncryptionCompletion completion) {
  logNotYetAvailable("HVXEncryptionController", operation);
  if (!completion) return;
  // The token parameter is a reference, but the capture copies the optional it refers to. The
  // block therefore does not depend on the caller's object, which may be gone by the time the main
  // queue runs it.
  platform::Queue::main().async([completion = std::move(completion), token]() mutable {
    // An encryption request brings no type with it, so a fixed 1 goes out in the place where the
    // decryption answer returns the caller's type. For a token T the call is completion(T, 1,
    // false, none, 201).
    completion(token, 1, false, std::nullopt, kInertEncryptErrorType);
  });
}

// Takes the same path as answerEncryptionInert, but hands the request's type back unchanged. Token
// T with type 3 gives completion(T, 3, false, none, 200), so the receiver can match the failure to
// its request by token and type.
inline void answerDecryptionInert(std::string_view operation, const std::optional<hvx::Data>& token, int64_t type,
                                  ::HVXEncryptionController::EncryptionCompletion completion) {
  logNotYetAvailable("HVXEncryptionController", operation);
  if (!completion) return;
  platform::Queue::main().async([completion = std::move(completion), token, type]() mutable {
    completion(token, type, false, std::nullopt, kInertDecryptErrorType);
  });
}

// Both directions share this helper, so the error type is a parameter. The error pointer may be
// null, and then the empty result alone tells of the failure. With kInertDecryptErrorType and a
// non-null pointer, *error becomes 200 and none is returned.
inline std::optional<hvx::Data> answerSynchronousInert(std::string_view operation, int64_t errorType,
                                                       int64_t* error) {
  logNotYetAvailable("HVXEncryptionController", operation);
  if (error) *error = errorType;
  return std::nullopt;
}

// The message encryption and decryption requests (to and from a token, asynchronous and
// synchronous) and the error notes, answered as above; a controller derives from this to serve
// the rest.
class InertEncryptionRequests : public ::HVXEncryptionController {
 public:
  void encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
      const hvx::Data&, const std::string&, const hvx::Value&, const std::string&, const hvx::Data& toToken,
      const std::string&, int64_t, EncryptionCompletion completion) override {
    // This token is plain Data, so it is wrapped in a temporary optional for the call. The
    // temporary ends with this statement, which is harmless because the helper's block holds a
    // copy.
    answerEncryptionInert("encryptMessageData:myURI:", toToken, std::move(completion));
  }
  void decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
      const hvx::Data&, const std::string&, const hvx::Value&, const std::string&,
      const std::optional<hvx::Data>& token, const std::string&, int64_t type, int64_t,
      EncryptionCompletion completion) override {
    // The token may be none here, and the completion then receives none as well.
    answerDecryptionInert("decryptMessageData:myURI:", token, type, std::move(completion));
  }
  // The int64_t* is an output for the type and is left unwritten, so it keeps whatever the caller
  // put there. A caller must look at the result or the error before it reads the type.
  std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(const hvx::Data&,
                                                                              const std::optional<hvx::Data>&,
                                                                              int64_t*,
                                                                              const std::optional<std::string>&,
                                                                              int64_t, int64_t* error) override {
    return answerSynchronousInert("encryptMessageData:toToken:", kInertEncryptErrorType, error);
  }
  std::optional<hvx::Data> encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data&, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t*, int64_t, int64_t* error) override {
    return answerSynchronousInert("encryptMessageData:toToken:otrToken:", kInertEncryptErrorType, error);
  }
  // The type is an input in the decrypting forms, passed by value and ignored: the error is 200
  // whatever type was asked for.
  std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(const hvx::Data&,
                                                                                const std::optional<hvx::Data>&,
                                                                                int64_t,
                                                                                const std::optional<std::string>&,
                                                                                int64_t, int64_t* error) override {
    return answerSynchronousInert("decryptMessageData:fromToken:", kInertDecryptErrorType, error);
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data&, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t, int64_t, int64_t* error) override {
    return answerSynchronousInert("decryptMessageData:fromToken:otrToken:", kInertDecryptErrorType, error);
  }
  // A note has no completion, result or error to fill in, so the log line is its whole effect. The
  // other note methods work the same way and differ in their label.
  void noteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(const hvx::Data&, const std::string&,
                                                                         const std::string&, const std::string&,
                                                                         const std::optional<hvx::Data>&,
                                                                         int64_t) override {
    logNotYetAvailable("HVXEncryptionController", "noteDecryptionError");
  }
  void noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(const hvx::Data&, const std::string&,
                                                                         const std::string&, const std::string&,
                                                                         const std::optional<hvx::Data>&,
                                                                         int64_t) override {
    logNotYetAvailable("HVXEncryptionController", "noteEncryptionError");
  }
  void noteRemoteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(const hvx::Data&,
                                                                               const std::string&,
                                                                               const std::string&,
                                                                               const std::string&,
                                                                               const std::optional<hvx::Data>&,
                                                                               int64_t) override {
    logNotYetAvailable("HVXEncryptionController", "noteRemoteDecryptionError");
  }
  void noteRemoteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(const hvx::Data&,
                                                                               const std::string&,
                                                                               const std::string&,
                                                                               const std::string&,
                                                                               const std::optional<hvx::Data>&,
                                                                               int64_t) override {
    logNotYetAvailable("HVXEncryptionController", "noteRemoteEncryptionError");
  }
};

}  // namespace hvx::encryption
