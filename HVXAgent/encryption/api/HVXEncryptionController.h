#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"
#include "platform/runtime/Task.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

// The encryption controller: the daemon's one entry point for protecting and opening message
// payloads per destination device. Every cryptographic step runs on one of its three serial
// queues, one per message priority: 100 (sync), 300 (urgent), and the default queue for 200
// and every other value. Created on first use (the daemon creates it during its deferred
// start-up) and kept for the life of the process.
//
// Encryption types: 0 OTR, 1 public/private message protection, 2 none. Error types are
// HVXEncryptionErrorType values, 0 for none (docs/formats.md, "Encryption error types").
class HVXEncryptionController : public hvx::SharedInstance<HVXEncryptionController> {
 public:
  using Block = platform::Task;
  // (token, encryption type, success, result bytes or none, error type); success is true
  // exactly when result bytes are present.
  using EncryptionCompletion = hvx::UniqueFunction<void(const std::optional<hvx::Data>& token, int64_t type,
                                                        bool success, const std::optional<hvx::Data>& result,
                                                        int64_t errorType)>;

  virtual ~HVXEncryptionController() = default;

  // ---- asynchronous protection for the send path and the incoming pipeline ----

  // Protects `data` for the device `toToken` of `toURI` on the priority's queue, looking the
  // peer's key up first when it is not cached. The completion (may be null) is called once, on
  // the main queue. Any thread.
  virtual void encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
      const hvx::Data& data, const std::string& myURI, const hvx::Value& myIdentity, const std::string& toURI,
      const hvx::Data& toToken, const std::string& service, int64_t priority, EncryptionCompletion completion) = 0;

  // Opens what the device `token` of `fromURI` sent. Type 2 answers at once on the caller's
  // thread with the data unchanged; otherwise the completion (may be null) is called once, on
  // the main queue (or the encryption queue when no token is given). Any thread.
  virtual void decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
      const hvx::Data& data, const std::string& myURI, const hvx::Value& myIdentity, const std::string& fromURI,
      const std::optional<hvx::Data>& token, const std::string& service, int64_t type, int64_t priority,
      EncryptionCompletion completion) = 0;

  // ---- synchronous forms for the paired-device transport and the control channel ----
  // Each runs on the priority's queue and waits (inline when the caller already serves that
  // priority). `type` is in/out for encryption; `error` (may be null) receives the error type.
  // Type 2 returns the data unchanged; with no token, OTR token or device ID the error is 250.
  // Any thread but another encryption queue's that this one waits for.

  virtual std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>& token, int64_t* type,
      const std::optional<std::string>& deviceID, int64_t priority, int64_t* error) = 0;
  virtual std::optional<hvx::Data> encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>& token, const std::optional<std::string>& otrToken,
      const std::optional<std::string>& deviceID, int64_t* type, int64_t priority, int64_t* error) = 0;
  virtual std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>& token, int64_t type,
      const std::optional<std::string>& deviceID, int64_t priority, int64_t* error) = 0;
  virtual std::optional<hvx::Data> decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>& token, const std::optional<std::string>& otrToken,
      const std::optional<std::string>& deviceID, int64_t type, int64_t priority, int64_t* error) = 0;

  // ---- error notes: diagnostics of a failure here (local) or at the peer (remote) ----
  // Each runs on the default queue while the caller waits. Any thread but the default queue's
  // waiters.

  virtual void noteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(
      const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
      const std::optional<hvx::Data>& messageData, int64_t type) = 0;
  virtual void noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(
      const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
      const std::optional<hvx::Data>& messageData, int64_t type) = 0;
  virtual void noteRemoteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(
      const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
      const std::optional<hvx::Data>& messageData, int64_t type) = 0;
  virtual void noteRemoteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(
      const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
      const std::optional<hvx::Data>& messageData, int64_t type) = 0;

  // ---- the encryption queues ----

  // Logs a warning banner and the call stack when the caller does not run on the priority's
  // queue; the work goes on either way. Any thread.
  virtual void checkThreadPriority(int64_t priority) = 0;
  // Runs `block` (null: nothing) on the priority's queue, asynchronously. Any thread.
  virtual void performBlockPriority(Block block, int64_t priority) = 0;
  // With `waitUntilDone` false, as performBlockPriority. With it true, runs `block` inline when
  // the caller already serves that priority, else on the priority's queue, and returns once it
  // has run. Any thread but another encryption queue that this one waits for.
  virtual void performBlockWaitUntilDonePriority(Block block, bool waitUntilDone, int64_t priority) = 0;
};
