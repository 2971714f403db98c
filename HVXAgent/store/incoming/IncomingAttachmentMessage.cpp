// The command-104 path of the decryptor: the descriptor, the download, then the decryption of
// the downloaded bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/store/incoming/IncomingAttachmentDescriptor.h"
#include "HVXAgent/store/incoming/IncomingDecryptionSteps.h"
#include "HVXAgent/store/incoming/IncomingErrorReply.h"
#include "HVXAgent/store/incoming/IncomingMessageDecryptor.h"
#include "platform/files/BoundedFile.h"
#include "platform/guid/StringGUID.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/messaging/HVXEncryptionType.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/runtime/Queue.h"
#include "platform/transferservices/AttachmentTemporaryFile.h"
#include "platform/transferservices/QLTransferServicesController.h"

namespace hvx::store {

namespace {

// Turns a received attachment message into its decrypted result in three asynchronous stages that
// share one Receipt. The pushed bytes are decrypted through the account into a descriptor, the
// descriptor's fields drive a file transfer into a private directory, and the fetched bytes go
// back through the decryptor's ordinary decryption. The completion is moved from stage to stage,
// so exactly one branch owns it at a time. Callbacks hold the decryptor weakly and the receipt
// strongly, so a decryptor destroyed midway still leaves enough to answer with a result that
// carries no plaintext.
constexpr hvx::LogHandle kDaemonLog = OSLogHandleForHVXCategory("Daemon");
constexpr hvx::LogHandle kAttachmentsLog = OSLogHandleForHVXCategory("Attachments");

// A new path in the private attachment directory (made 0700 when missing); none when the
// directory cannot be had.
std::optional<std::string> newDownloadPath() {
  const std::filesystem::path directory = platform::AttachmentTemporaryFile::defaultDirectory();
  std::error_code error;
  // The error is not examined here: if the parent is still missing, the mkdir below fails and the
  // function returns none.
  std::filesystem::create_directories(directory.parent_path(), error);
  // EEXIST is accepted because the directory normally survives from earlier downloads; its type,
  // owner and mode are then checked below rather than assumed.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in the directory's place fails S_ISDIR. The
  // mask demands no group or other permission: 0700 & 077 is 0 and passes, while 0750 & 077 is 050
  // and yields none.
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  // Only a name is made here, no file; the fresh GUID keeps concurrent downloads apart.
  return (directory / ("incoming-" + StringGUID())).string();
}

}  // namespace

// Starts the chain on the main queue. An absent message returns without calling the completion; a
// message for which no receipt can be made completes with none, unlike later failures, which
// complete with a result built from the message.
void IncomingMessageDecryptor::_handleIncomingAttachmentMessageForTopicFromIDCompletionBlock(
    const std::optional<hvx::ValueDictionary>& message, const std::optional<std::string>& topic,
    const std::optional<std::string>& fromID, Completion completion) {
  if (!message || !completion) return;
  platform::assertMainQueue();
  std::shared_ptr<Receipt> receipt = incomingReceiptFor(*message, topic, fromID);
  if (!receipt) {
    completion(std::nullopt);
    return;
  }
  const std::optional<std::string> messageID = incomingMessageIDOf(*message);
  std::optional<hvx::Data> descriptor = pushedDataValue(message->find("P"));
  // Decompression comes before the stored-copy lookup and the decryption, so both work on the same
  // expanded bytes.
  if (descriptor) descriptor = _PXOptionallyDecompressData(*descriptor);
  // The download of a stored copy opened again is that copy's too.
  if (std::shared_ptr<HVXMessageHashStore> hashes = descriptor ? HVXMessageHashStore::sharedInstance() : nullptr) {
    receipt->storedCopy = hashes->storedCopyClaimedFor(*descriptor);
  }
  incomingNotePeerToken(*receipt);
  QLLog(kDaemonLog, "Incoming message attachment data: %llu bytes ID: %@  from: %@ fromMe: %@",
        static_cast<unsigned long long>(descriptor ? descriptor->size() : 0), messageID.value_or("(none)"),
        receipt->fromID, receipt->toURI && receipt->fromID == *receipt->toURI ? "YES" : "NO");
  std::weak_ptr<IncomingMessageDecryptor> weak = weak_from_this();
  // Shared by the missing-descriptor and failed-decryption branches. The completion is a parameter
  // rather than a capture because each branch still owns it until it fails.
  auto descriptorFailed = [weak, receipt](int64_t errorCode, Completion done) {
    std::shared_ptr<IncomingMessageDecryptor> self = weak.lock();
    if (!self) {
      done(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
      return;
    }
    // Evaluated before the peer tokens are forgotten, and that same answer is passed on to
    // finalFailure.
    const bool senderKnown = incomingSenderIsKnownDevice(*receipt);
    if (senderKnown) incomingForgetPeerTokens(*receipt);
    self->finalFailure(receipt, errorCode, senderKnown, true, std::move(done));
  };
  if (!descriptor) {
    // Nothing to decrypt counts as a descriptor that could not be opened.
    descriptorFailed(-1, std::move(completion));
    return;
  }
  incomingDecryptThroughAccount(
      *receipt, *descriptor,
      [weak, receipt, descriptorFailed, completion = std::move(completion)](
          bool ok, std::optional<hvx::Data> plaintext, int64_t errorCode) mutable {
        if (!ok) {
          descriptorFailed(errorCode, std::move(completion));
          return;
        }
        std::shared_ptr<IncomingMessageDecryptor> self = weak.lock();
        if (!self) {
          completion(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
          return;
        }
        // The plaintext is passed by reference and lives only as long as this callback, so the
        // next stage must parse it before returning and not capture it.
        self->attachmentDescriptorDecrypted(receipt, *plaintext, std::move(completion));
      });
}

void IncomingMessageDecryptor::attachmentDescriptorDecrypted(std::shared_ptr<Receipt> receipt,
                                                             const hvx::Data& descriptorBytes, Completion completion) {
  const IncomingAttachmentDescriptor descriptor = IncomingAttachmentDescriptor::fromDecryptedBytes(descriptorBytes);
  const std::optional<std::string> messageID = incomingMessageIDOf(receipt->message);
  // The descriptor is a download capability: its fields only ever reach the debug log.
  hvx::logDebug(kDaemonLog, "messageDictionary: url %@ owner %@", descriptor.url.value_or("(none)"),
                descriptor.owner.value_or("(none)"));
  // All three fields are needed, and they are dereferenced without checks further down. A
  // descriptor with url and owner but the signature text "abc" has an odd length, so its signature
  // is absent and it ends here.
  if (!descriptor.complete()) {
    QLLog(kDaemonLog, " => Missing fields from dictionary, returning error");
    // The descriptor opened, so the sender is a device a lookup listed.
    if (!mayReplyTo(*receipt, true)) {
      completion(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
      return;
    }
    // The completion waits for the reply attempt to finish, but its outcome is ignored: the result
    // is the same either way.
    sendIncomingErrorReply(messageID, kBadDescriptorReason, receipt->toURI, receipt->fromID, receipt->senderToken,
                           receipt->account->uniqueID(), "download (bad field)",
                           [receipt, completion = std::move(completion)](bool) mutable {
                             completion(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
                           });
    return;
  }
  std::optional<std::string> path = newDownloadPath();
  std::shared_ptr<QLTransferServicesController> transfers = QLTransferServicesController::sharedInstance();
  if (!path || !transfers) {
    QLWarn("Failed to grab message data for message ID: %@ from: %@ error %@", messageID.value_or("(none)"),
           receipt->fromID, "no private download directory");
    completion(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
    return;
  }
  std::weak_ptr<IncomingMessageDecryptor> weak = weak_from_this();
  // The transfer outlives this call, so its callback captures copies of what it needs.
  transfers->receiveFileTransfer(
      StringGUID(), receipt->topic.value_or(""), *path, *descriptor.url, *descriptor.owner, *descriptor.signature,
      std::nullopt, std::nullopt,
      [](int64_t received, int64_t total, int64_t rate) {
        QLLog(kAttachmentsLog, "Attachment data download updated to %lld of %lld (%lld bps)", received, total, rate);
      },
      [weak, receipt, messageID, completion = std::move(completion)](
          std::optional<std::string> downloaded, bool success, std::optional<HVXError> error) mutable {
        std::shared_ptr<IncomingMessageDecryptor> self = weak.lock();
        // A vanished decryptor is handled like a failed transfer, so that a file already
        // downloaded is still removed and the completion still runs.
        if (!success || !self) {
          QLWarn("Failed to grab message data for message ID: %@ from: %@ error %@", messageID.value_or("(none)"),
                 receipt->fromID, error ? error->description() : std::string("(none)"));
          if (downloaded) ::unlink(downloaded->c_str());
          completion(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
          return;
        }
        self->attachmentDownloaded(receipt, downloaded, success, messageID.value_or(""), std::move(completion));
      });
}

// Reached only after a successful transfer, hence the unnamed flag; the path can still be absent
// and is checked. The message ID serves only for logging and is empty when the message had none.
void IncomingMessageDecryptor::attachmentDownloaded(std::shared_ptr<Receipt> receipt,
                                                    const std::optional<std::string>& path, bool,
                                                    const std::string& messageID, Completion completion) {
  QLLog(kDaemonLog, "retrieved message data for incoming attachent message");
  platform::BoundedFileOptions options;
  // Bounds what is read into memory, whatever size the transfer left on disk.
  options.maxBytes = QLTransferServicesController::kMaxFileBytes;
  options.check = [](const struct stat& info) -> std::optional<std::string> {
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    return std::nullopt;
  };
  platform::BoundedFile file;
  if (path) {
    // The file is unlinked whether or not this read succeeds, so a refused file does not stay
    // behind either.
    file = platform::readBoundedFile(*path, options);
    // Read once: the downloaded copy is not kept.
    ::unlink(path->c_str());
  }
  if (!path || file.status != platform::BoundedFile::Status::read) {
    QLWarn("Failed to grab message data for message ID: %@ from: %@ error %@", messageID, receipt->fromID,
           path ? file.reason : std::string("no path"));
    completion(incomingDecryptionResult(receipt->message, std::nullopt, receipt->encryptionName));
    return;
  }
  std::shared_ptr<HVXMessageHashStore::StoredCopyClaim> claim;
  std::shared_ptr<HVXMessageHashStore> hashes = receipt->storedCopy ? HVXMessageHashStore::sharedInstance() : nullptr;
  // Runs before the bytes are moved into the decryption call below. The claim is made on the
  // decompressed form, as for the descriptor, while the decryption receives the bytes as
  // downloaded.
  if (std::optional<hvx::Data> opened = hashes ? _PXOptionallyDecompressData(file.bytes) : std::nullopt) {
    claim = hashes->claimOpeningForStoredCopy(*opened, *receipt->storedCopy);
  }
  _optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      receipt->message, std::move(file.bytes), receipt->topic, receipt->fromID, true,
      [claim, completion = std::move(completion)](const std::optional<hvx::ValueDictionary>& result) mutable {
        completion(result);
      });
}

}  // namespace hvx::store
