#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/encryption/peers/UnlistedSenderTokens.h"
#include "platform/runtime/Queue.h"

class HVXPeerIDManager;

namespace hvx::encryption {

class RequestAnswer;

// One asynchronous request as it travels from queue to queue.
struct EncryptionRequest {
  hvx::Data data;
  std::string myURI;
  hvx::Value myIdentity;
  std::string peerURI;  // the to URI of an encryption, the from URI of a decryption
  std::optional<hvx::Data> token;
  std::string service;
  int64_t type = 1;
  int64_t priority = 200;
};

// The encryption controller (::HVXEncryptionController says what each operation does) with its
// three serial queues, made once when the controller is created and never replaced:
//   100            "_HVXEncryptionQueueSync"     utility         "_MessageEncryptionContextSync"
//   200 and other  "_HVXEncryptionQueueDefault"  default         "_MessageEncryptionContextDefault"
//   300            "_HVXEncryptionQueueUrgent"   user-initiated  "_MessageEncryptionContextUrgent"
// Each queue carries its context key: code running on the queue sees the key's marker, code
// anywhere else does not.
//
// Around the schemes of HVXEncryptionHelpers it adds the order of work: the key check in the
// public-key store, one peer lookup (on the main queue, a refresh) when the key is missing,
// forgetting the peer's tokens after a failed encryption, and the answers on the main queue. A
// decryption from a token that a lookup of its URI did not list looks nothing up for
// UnlistedSenderTokens::kHoldOffSeconds after that lookup: it fails at once. It keeps the
// public-key store in step with the peer-ID cache through two callbacks registered under
// "kHVXEncryptionControllerToken". An asynchronous request's completion is called exactly once:
// a request whose work is dropped (the controller or a queue gone) is answered as failed.
class HVXEncryptionController final : public ::HVXEncryptionController,
                                      public std::enable_shared_from_this<HVXEncryptionController> {
 public:
  static constexpr const char* kPeerCallbackToken = "kHVXEncryptionControllerToken";
  static constexpr const char* kMessagingService = "com.vexlo.torvik";

  // The factory halvixd installs: the queues, then the two peer-ID callbacks (registered at
  // once on the main queue, else handed to it). Any thread.
  static std::shared_ptr<HVXEncryptionController> create();
  // Removes the two peer-ID callbacks.
  ~HVXEncryptionController() override;

  void encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
      const hvx::Data& data, const std::string& myURI, const hvx::Value& myIdentity, const std::string& toURI,
      const hvx::Data& toToken, const std::string& service, int64_t priority,
      EncryptionCompletion completion) override;
  void decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
      const hvx::Data& data, const std::string& myURI, const hvx::Value& myIdentity, const std::string& fromURI,
      const std::optional<hvx::Data>& token, const std::string& service, int64_t type, int64_t priority,
      EncryptionCompletion completion) override;

  std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>& token, int64_t* type,
      const std::optional<std::string>& deviceID, int64_t priority, int64_t* error) override;
  std::optional<hvx::Data> encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>& token, const std::optional<std::string>& otrToken,
      const std::optional<std::string>& deviceID, int64_t* type, int64_t priority, int64_t* error) override;
  std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>& token, int64_t type,
      const std::optional<std::string>& deviceID, int64_t priority, int64_t* error) override;
  std::optional<hvx::Data> decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>& token, const std::optional<std::string>& otrToken,
      const std::optional<std::string>& deviceID, int64_t type, int64_t priority, int64_t* error) override;

  void noteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(
      const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
      const std::optional<hvx::Data>& messageData, int64_t type) override;
  void noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(
      const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
      const std::optional<hvx::Data>& messageData, int64_t type) override;
  void noteRemoteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(
      const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
      const std::optional<hvx::Data>& messageData, int64_t type) override;
  void noteRemoteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(
      const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
      const std::optional<hvx::Data>& messageData, int64_t type) override;

  // 100 the sync queue, 300 the urgent queue, any other value the default queue. Any thread.
  platform::Queue _queueForPriority(int64_t priority) const;
  // The context key of the priority's queue. Any thread.
  const char* _specificForPriority(int64_t priority) const;
  // The marker (1) when the current queue carries `key`, else none. Any thread.
  std::optional<int> currentContextValueForKey(const char* key) const;

  void checkThreadPriority(int64_t priority) override;
  void performBlockPriority(Block block, int64_t priority) override;
  void performBlockWaitUntilDonePriority(Block block, bool waitUntilDone, int64_t priority) override;

  // ---- the peer-ID callbacks (main queue) ----
  // Stores the device's public key (client data under HVXIdentityClientInfoNameString(), when
  // it is data) on the default queue while the caller waits.
  void storePublicKeyFromClientData(const std::string& service, const hvx::Data& pushToken, const std::string& uri,
                                    const std::string& fromURI, const hvx::ValueDictionary& clientData);
  // Removes the device's key on the default queue while the caller waits; messaging service only.
  void purgePublicKeyOfDevice(const std::string& service, const hvx::Data& pushToken, const std::string& uri,
                              const std::string& fromURI);

 private:
  struct PriorityQueue {
    platform::Queue queue;
    const char* contextKey;
  };
  HVXEncryptionController();
  const PriorityQueue& entryForPriority(int64_t priority) const;
  void registerPeerCallbacks();

  // The asynchronous flows, step by step (EncryptionRequests.cpp).
  void encryptOnQueue(const EncryptionRequest& request, const std::shared_ptr<RequestAnswer>& answer);
  void lookUpThenEncrypt(const EncryptionRequest& request, const std::shared_ptr<RequestAnswer>& answer);
  void runEncryptionStep(const EncryptionRequest& request, const std::shared_ptr<RequestAnswer>& answer);
  void decryptOnQueue(const EncryptionRequest& request, const std::shared_ptr<RequestAnswer>& answer);
  void lookUpThenDecrypt(const EncryptionRequest& request, const std::shared_ptr<RequestAnswer>& answer);
  void runDecryptionStep(const EncryptionRequest& request, const std::shared_ptr<RequestAnswer>& answer);
  void noteError(const hvx::Data& token, const std::string& uri, const std::string& fromURI,
                 const std::string& service, const std::optional<hvx::Data>& messageData, int64_t type, bool encrypt,
                 bool remote);

  PriorityQueue syncQueue_;
  PriorityQueue defaultQueue_;
  PriorityQueue urgentQueue_;
  std::weak_ptr<::HVXPeerIDManager> peerIDManager_;  // where the callbacks are registered; main queue
  UnlistedSenderTokens unlistedSenderTokens_;         // main queue
};

}  // namespace hvx::encryption
