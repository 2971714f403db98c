#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"
#include "platform/value/ValueDictionary.h"

// Pieces of resource transfers are at most this many bytes unless the owner sets another size.
inline constexpr uint32_t kHVXResourceTransferDefaultChunkSize = 4000;
// Pieces are cut from blocks of the file read this much at a time: a read per piece costs more
// than the piece.
inline constexpr size_t kHVXResourceTransferReadBlockSize = 64 * 1024;

// The sending side of one file's transfer: stands in the connection's lists for the whole
// transfer (command 22, the local message's sequence number and stream) and reads the file one
// piece at a time. The first piece is the start, with the total size and the metadata; the
// file is opened at the first read and its size fixed then; a file found shorter than that at
// any piece ends the transfer. Never written to a socket itself.
// One queue at a time; no lock.
class HVXSocketPairResourceTransferSender final : public HVXSocketPairMessage {
 public:
  HVXSocketPairResourceTransferSender(uint32_t sequenceNumber, uint16_t streamID, bool expectsPeerResponse,
                                      bool wantsAppAck, std::optional<std::string> peerResponseIdentifier,
                                      std::optional<std::string> messageUUID, std::string resourcePath,
                                      std::optional<hvx::ValueDictionary> resourceMetadata);
  ~HVXSocketPairResourceTransferSender() override;

  void setMaxChunkSize(uint32_t size) { maxChunkSize_ = size == 0 ? kHVXResourceTransferDefaultChunkSize : size; }
  void setResumeResourceTransfers(bool resume) { resumeResourceTransfers_ = resume; }
  // The next piece, with this sender's topic, stream and context; none when the file cannot be
  // read (missing, not a regular file, shorter than at the first read) or nothing is left.
  std::shared_ptr<HVXSocketPairResourceTransferMessage> nextMessage();
  // Every byte, the start included, has been read.
  bool isDone() const { return startSent_ && nextByte_ >= totalSize_; }
  uint64_t nextByte() const { return nextByte_; }
  // Continues from `byte` (not past the file's end); the start counts as sent from then on.
  void setNextByte(uint64_t byte);
  // Starts again from the start message.
  void reset();
  const std::string& resourcePath() const { return resourcePath_; }

 protected:
  uint16_t answeredProperties() const override;
  void writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const override;

 private:
  bool openFile();
  // `length` bytes at `offset`, from the block read last or a new one; none on a failed read.
  std::optional<hvx::Data> read(uint64_t offset, uint64_t length);
  void dropBlock();

  std::string resourcePath_;
  std::optional<hvx::Data> encodedMetadata_;
  int fd_ = -1;
  uint64_t totalSize_ = 0;
  uint64_t nextByte_ = 0;
  hvx::Data block_;  // the file's bytes from blockOffset_
  uint64_t blockOffset_ = 0;
  uint32_t maxChunkSize_ = kHVXResourceTransferDefaultChunkSize;
  bool startSent_ = false;
  bool resumeResourceTransfers_ = false;
};
