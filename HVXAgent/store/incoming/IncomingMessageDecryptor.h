#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/store/api/IncomingMessageDecryption.h"
#include "HVXAgent/store/incoming/IncomingSenderBounds.h"

class HVXDAccount;
class HVXDService;

namespace hvx::store {

// The daemon's decryption of messages from the server and of their attachments
// (IncomingMessageDecryption). It reaches the service catalogue, the accounts, the peer-ID
// manager, the public-key store, the daemon's error-message send and the attachment transfer
// service through their sharedInstance(). What failures cost each sender token (retries waiting,
// error replies) it bounds with its IncomingSenderBounds. Main queue.
class IncomingMessageDecryptor final : public IncomingMessageDecryption,
                                       public std::enable_shared_from_this<IncomingMessageDecryptor> {
 public:
  static constexpr double kRetryDelaySeconds = 2.0;
  static constexpr int64_t kErrorReplyCommand = 120;
  static constexpr int64_t kErrorReplyPriority = 300;
  // The failure reason of a descriptor without its URL, signature or owner.
  static constexpr int32_t kBadDescriptorReason = 400;

  void _optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      const std::optional<hvx::ValueDictionary>& message, const std::optional<hvx::Data>& encryptedData,
      const std::optional<std::string>& topic, const std::optional<std::string>& fromID, bool allowRetry,
      Completion completion) override;

  void decryptIncomingMessageForTopicFromIDWhenWaitingCompletionBlock(const std::optional<hvx::ValueDictionary>& message,
                                                                      const std::optional<std::string>& topic,
                                                                      const std::optional<std::string>& fromID,
                                                                      WhenWaiting whenWaiting,
                                                                      Completion completion) override;

  void _handleIncomingAttachmentMessageForTopicFromIDCompletionBlock(const std::optional<hvx::ValueDictionary>& message,
                                                                     const std::optional<std::string>& topic,
                                                                     const std::optional<std::string>& fromID,
                                                                     Completion completion) override;

  // What both paths read of a message before the account decrypts.
  struct Receipt {
    hvx::ValueDictionary message;
    std::optional<std::string> topic;
    std::string fromID;
    std::optional<std::string> toURI;           // "tP"
    std::optional<hvx::Data> senderToken;       // "t"
    std::optional<std::string> encryptionName;  // "E"
    std::shared_ptr<HVXDService> service;
    std::shared_ptr<HVXDAccount> account;
    std::optional<std::string> storedCopy;  // an attachment's: the stored copy its descriptor was claimed for
  };

  // What senders' failed messages cost so far (the retries waiting, the replies of the window).
  const IncomingSenderBounds& senderBounds() const { return senderBounds_; }

 private:
  void decrypt(const hvx::ValueDictionary& message, const std::optional<hvx::Data>& encryptedData,
               const std::optional<std::string>& topic, const std::optional<std::string>& fromID, bool allowRetry,
               WhenWaiting whenWaiting, Completion completion);
  void decryptionFailed(std::shared_ptr<Receipt> receipt, std::optional<hvx::Data> encryptedData, bool allowRetry,
                        int64_t errorCode, WhenWaiting whenWaiting, Completion completion);
  // The end of a message that could not be opened: the error reply when the sender may have one
  // (`descriptor`: with the attachment descriptor's log lines), then `completion` without
  // plaintext. `senderKnown`: a lookup listed the sender token.
  void finalFailure(const std::shared_ptr<Receipt>& receipt, int64_t errorCode, bool senderKnown, bool descriptor,
                    Completion completion);
  // Whether the sender of `receipt` gets an error reply now (logged when not).
  bool mayReplyTo(const Receipt& receipt, bool senderKnown);
  void attachmentDescriptorDecrypted(std::shared_ptr<Receipt> receipt, const hvx::Data& descriptorBytes,
                                     Completion completion);
  void attachmentDownloaded(std::shared_ptr<Receipt> receipt, const std::optional<std::string>& path, bool success,
                            const std::string& messageID, Completion completion);

  IncomingSenderBounds senderBounds_;
};

}  // namespace hvx::store
