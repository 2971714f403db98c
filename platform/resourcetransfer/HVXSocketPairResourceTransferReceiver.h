#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/resourcetransfer/ResourceTransferFields.h"
#include "platform/value/ValueDictionary.h"

// The largest file a start may declare (docs/formats.md, "Incoming files of the paired device").
inline constexpr uint64_t kHVXResourceTransferMaxFileSize = 512ull * 1024 * 1024;
// The largest encoded metadata dictionary a start may carry.
inline constexpr uint64_t kHVXResourceTransferMaxMetadataSize = 64 * 1024;
// Received bytes are gathered in memory and written to the file this much at a time (and when
// the last byte is in): pieces are small, and a write per piece costs more than the piece.
inline constexpr size_t kHVXResourceTransferWriteBlockSize = 64 * 1024;

// Reasons this receiver gives for refusing a transfer; the sending side learns them in a cancel.
// 4 is left to the receiver-error preference's default.
enum HVXResourceTransferReceiverError : uint8_t {
  kHVXResourceTransferReceiverErrorNone = 0,
  kHVXResourceTransferReceiverErrorMalformedStart = 1,  // no start, no size, offset not 0, bad metadata
  kHVXResourceTransferReceiverErrorTooLarge = 2,        // declared size over the bound
  kHVXResourceTransferReceiverErrorPastDeclaredSize = 3,
  kHVXResourceTransferReceiverErrorStorage = 5,  // the file could not be made or written
};

// The paired-device file receiver of the foundation library: puts one incoming file together
// from its start and its pieces. Nothing the peer sends names the file: it is made under
// incomingFilePath() with a generated name, O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600. Pieces must
// come in order and stay inside the declared size. A piece counts as received once it is
// gathered; a write that fails is reported by the append (or start) that made it. A receiver
// that is destroyed or aborted before its file is finished removes the partial file; a finished
// file stays for the daemon.
// One queue at a time; no lock.
class HVXSocketPairResourceTransferReceiver {
 public:
  // The directory for files received from the paired device: "IncomingFiles" under the root's
  // Library/Halvix/. Only computes the path; creating and emptying it is the caller's. Any thread.
  static std::filesystem::path incomingFilePath();

  // A receiver from a transfer's start, its first bytes written; none on failure, with a reason
  // in `receiverError` when one is given. In plain mode (`resumeResourceTransfers` NO) the type
  // is not looked at: a message at offset 0 with a declared size starts a transfer.
  static std::unique_ptr<HVXSocketPairResourceTransferReceiver> initWithMessageResumeResourceTransfersReceiverError(
      const platform::ResourceTransferFields& message, bool resumeResourceTransfers, uint8_t* receiverError);
  ~HVXSocketPairResourceTransferReceiver();
  HVXSocketPairResourceTransferReceiver(const HVXSocketPairResourceTransferReceiver&) = delete;
  HVXSocketPairResourceTransferReceiver& operator=(const HVXSocketPairResourceTransferReceiver&) = delete;

  // Adds a piece. NO when it does not start at totalBytesReceived() (error 0: the sender should
  // resume), runs past the declared size (error 3) or cannot be written (error 5).
  bool appendMessageReceiverError(const platform::ResourceTransferFields& message, uint8_t* receiverError);
  uint64_t totalBytesReceived() const { return received_; }
  uint64_t totalSize() const { return totalSize_; }
  const std::filesystem::path& path() const { return path_; }
  // Once every byte is in: the file's path (HVXMessageResourceTransferURL) and its metadata
  // (HVXMessageResourceTransferMetadata, when it had any); from then on the file is the
  // daemon's. Else none.
  std::optional<hvx::ValueDictionary> finalizedMessageDictionaryIfDone();
  // Throws away what was received: the partial file is removed.
  void abortTransfer();

 private:
  HVXSocketPairResourceTransferReceiver(int fd, std::filesystem::path path, uint64_t totalSize,
                                        std::optional<hvx::ValueDictionary> metadata);
  // Gathers `bytes` and writes what was gathered once a block is full or the file is complete.
  bool write(std::span<const uint8_t> bytes);
  bool writeGathered();
  void closeFile();

  int fd_ = -1;
  std::filesystem::path path_;
  uint64_t totalSize_ = 0;
  uint64_t received_ = 0;
  hvx::Data gathered_;  // received_ - gathered_.size() bytes are in the file
  std::optional<hvx::ValueDictionary> metadata_;
  bool finalized_ = false;
  bool aborted_ = false;
};
