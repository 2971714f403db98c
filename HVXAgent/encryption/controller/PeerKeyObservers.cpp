// Keeping the public-key store in step with the peer-ID cache, and the error notes.
#include <memory>
#include <string>

#include "HVXAgent/encryption/api/HVXEncryptionHelpers.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"

namespace hvx::encryption {
namespace {

constexpr hvx::LogHandle kObserverLog = OSLogHandleForHVXCategory("Encryption");
// Neither 100 nor 300, so entryForPriority picks the default queue for the store updates and error
// notes below.
constexpr int64_t kDefaultPriority = 200;

// The callbacks hold only a weak pointer, so being registered does not keep the controller alive,
// and once it is gone they do nothing. Both are added under one token, the same one
// removeCallbacks uses to take them out again.
void addCallbacks(const std::shared_ptr<::HVXPeerIDManager>& peers, const std::weak_ptr<HVXEncryptionController>& weak) {
  peers->addClientDataUpdateBlockForToken(
      [weak](const std::string& service, const hvx::Data& pushToken, const std::string& uri,
             const std::string& fromURI, const hvx::ValueDictionary& clientData) {
        // The locked pointer keeps the controller alive for the whole call, including the wait on
        // the default queue.
        if (auto self = weak.lock()) self->storePublicKeyFromClientData(service, pushToken, uri, fromURI, clientData);
      },
      std::string(HVXEncryptionController::kPeerCallbackToken));
  peers->addPurgeClientDataBlockForToken(
      [weak](const std::string& service, const hvx::Data& pushToken, const std::string& uri,
             const std::string& fromURI) {
        if (auto self = weak.lock()) self->purgePublicKeyOfDevice(service, pushToken, uri, fromURI);
      },
      std::string(HVXEncryptionController::kPeerCallbackToken));
}

void removeCallbacks(const std::shared_ptr<::HVXPeerIDManager>& peers) {
  peers->removeClientDataUpdateBlockForToken(std::string(HVXEncryptionController::kPeerCallbackToken));
  peers->removePurgeClientDataBlockForToken(std::string(HVXEncryptionController::kPeerCallbackToken));
}

}  // namespace

// Call this only when a shared_ptr already owns the controller: before that weak_from_this is
// empty, and registerNow would return without adding anything.
void HVXEncryptionController::registerPeerCallbacks() {
  std::weak_ptr<HVXEncryptionController> weak = weak_from_this();
  auto registerNow = [weak] {
    // If registration was queued, the controller may be destroyed before it runs; the lock then
    // fails and no callback is added.
    std::shared_ptr<HVXEncryptionController> self = weak.lock();
    std::shared_ptr<::HVXPeerIDManager> peers = self ? ::HVXPeerIDManager::sharedInstance() : nullptr;
    if (!peers) return;
    addCallbacks(peers, weak);
    // Recorded only once the callbacks are added, so the destructor turns to the same manager, and
    // has nothing to remove if registration never took place.
    self->peerIDManager_ = peers;
  };
  // The peer-ID manager belongs to the main queue.
  if (platform::Queue::main().isCurrent()) {
    registerNow();
  } else {
    platform::Queue::main().async(std::move(registerNow));
  }
}

HVXEncryptionController::~HVXEncryptionController() {
  // The removal may run after this object is gone, so the lambda carries its own copy of the weak
  // pointer and does not capture this. If the manager has already been destroyed, the lock fails
  // and the removal is skipped.
  std::weak_ptr<::HVXPeerIDManager> weakPeers = peerIDManager_;
  if (platform::Queue::main().isCurrent()) {
    if (std::shared_ptr<::HVXPeerIDManager> peers = weakPeers.lock()) removeCallbacks(peers);
    return;
  }
  // Handed over without waiting, so a controller released on another queue does not hold that
  // queue up until the main queue is free.
  platform::Queue::main().async([weakPeers] {
    if (std::shared_ptr<::HVXPeerIDManager> peers = weakPeers.lock()) removeCallbacks(peers);
  });
}

void HVXEncryptionController::storePublicKeyFromClientData(const std::string& service, const hvx::Data& pushToken,
                                                           const std::string& uri, const std::string& fromURI,
                                                           const hvx::ValueDictionary& clientData) {
  const hvx::Value* value = clientData.find(HVXIdentityClientInfoNameString());
  const hvx::Data* key = value ? value->dataValue() : nullptr;
  if (!key) return;
  QLLog(kObserverLog, "Storing push token mapping from %@ => %@ on service %@", QLTruncatedLoggingStringForString(uri), pushToken, service);
  QLLog(kObserverLog, "Storing public encryption key for token %@:   key size: %u", pushToken, key->size());
  // The caller (the main queue) waits, so a lookup's keys are stored before its completion runs.
  performBlockWaitUntilDonePriority([&] {
    if (std::shared_ptr<::HVXPublicKeyStorage> store = ::HVXPublicKeyStorage::sharedInstance()) {
      store->storePublicKeyForTokenForURIFromURIForService(*key, pushToken, uri, fromURI, service);
    }
  }, true, kDefaultPriority);
}

void HVXEncryptionController::purgePublicKeyOfDevice(const std::string& service, const hvx::Data& pushToken,
                                                     const std::string& uri, const std::string& fromURI) {
  QLLog(kObserverLog, "Purge client data called for service %@ token %@ forURI %@ fromURI %@", service, pushToken,
        QLTruncatedLoggingStringForString(uri), QLTruncatedLoggingStringForString(fromURI));
  // Keys of other services stay: the store's own purge removes them later.
  if (service != kMessagingService) return;
  performBlockWaitUntilDonePriority([&] {
    if (std::shared_ptr<::HVXPublicKeyStorage> store = ::HVXPublicKeyStorage::sharedInstance()) {
      store->removePublicKeyForTokenForURIFromURIForService(pushToken, uri, fromURI, service);
    }
  }, true, kDefaultPriority);
}

// The four public note methods end here and differ only in the last two flags: a local decryption
// error passes encrypt false and remote false, a remote encryption error passes true and true.
void HVXEncryptionController::noteError(const hvx::Data& token, const std::string& uri, const std::string& fromURI,
                                        const std::string& service, const std::optional<hvx::Data>& messageData,
                                        int64_t type, bool encrypt, bool remote) {
  performBlockWaitUntilDonePriority([&] {
    if (std::shared_ptr<::HVXEncryptionHelpers> helpers = ::HVXEncryptionHelpers::sharedInstance()) {
      // The helpers get the same priority that selected the queue, so a checkThreadPriority call
      // made with it finds the matching context key.
      helpers->noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
          token, uri, fromURI, service, messageData, type, encrypt, remote, kDefaultPriority);
    }
  }, true, kDefaultPriority);
}

void HVXEncryptionController::noteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(
    const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
    const std::optional<hvx::Data>& messageData, int64_t type) {
  noteError(token, uri, fromURI, service, messageData, type, false, false);
}

void HVXEncryptionController::noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(
    const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
    const std::optional<hvx::Data>& messageData, int64_t type) {
  noteError(token, uri, fromURI, service, messageData, type, true, false);
}

void HVXEncryptionController::noteRemoteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(
    const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
    const std::optional<hvx::Data>& messageData, int64_t type) {
  noteError(token, uri, fromURI, service, messageData, type, false, true);
}

void HVXEncryptionController::noteRemoteEncryptionErrorForTokenForURIFromURIForServiceMessageDataType(
    const hvx::Data& token, const std::string& uri, const std::string& fromURI, const std::string& service,
    const std::optional<hvx::Data>& messageData, int64_t type) {
  noteError(token, uri, fromURI, service, messageData, type, true, true);
}

}  // namespace hvx::encryption
