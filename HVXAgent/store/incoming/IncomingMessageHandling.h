#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::store {

// What the receive path asks of the decryption side: the duplicate test, the decryption (with
// its retry and error reply) and the attachment download. Each completion runs once, on the
// main queue, with the top-level dictionary (the decrypted payload under
// kIncomingMessageDecryptedDataKey, absent after a failure). Main queue.
class IncomingMessageHandling {
 public:
  using Completion = hvx::UniqueFunction<void(const hvx::ValueDictionary& topLevel)>;

  virtual ~IncomingMessageHandling() = default;

  // True when the GUID was seen before; notes it either way (as a paired-device GUID when `local`).
  virtual bool _checkIfDupeAndNoteGuidLocalTopic(const std::optional<std::string>& guid, bool local,
                                                 const std::string& topic) = 0;
  virtual void _optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      const hvx::ValueDictionary& message, const std::optional<hvx::Data>& encryptedData, const std::string& topic,
      const std::optional<std::string>& fromID, bool allowRetry, Completion completion) = 0;
  virtual void _handleIncomingAttachmentMessageForTopicFromIDCompletionBlock(const hvx::ValueDictionary& message,
                                                                             const std::string& topic,
                                                                             const std::optional<std::string>& fromID,
                                                                             Completion completion) = 0;
};

// What the receive path asks of the offline-storage draining: whether messages from the server's
// storage are being collected, and the notes of each one stored meanwhile. Main queue.
class IncomingStorageDraining {
 public:
  virtual ~IncomingStorageDraining() = default;
  virtual bool _isBulkingStorageMessages() = 0;
  virtual void _noteItemFromStorage(const std::string& storageGuid) = 0;
  virtual void _noteLastItemFromStorage(const std::string& storageGuid) = 0;
};

// The draining until it is built: never collecting, so every stored message is processed at once.
class NotBulkingStorageDraining final : public IncomingStorageDraining {
 public:
  bool _isBulkingStorageMessages() override { return false; }
  void _noteItemFromStorage(const std::string&) override {}
  void _noteLastItemFromStorage(const std::string&) override {}
};

}  // namespace hvx::store
