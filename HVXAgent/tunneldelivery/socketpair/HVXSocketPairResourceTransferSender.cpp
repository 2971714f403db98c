#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "HVXAgent/tunneldelivery/socketpair/SocketPairFields.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/QJCoding.h"

HVXSocketPairResourceTransferSender::HVXSocketPairResourceTransferSender(
    uint32_t sequenceNumber, uint16_t streamID, bool expectsPeerResponse, bool wantsAppAck,
    std::optional<std::string> peerResponseIdentifier, std::optional<std::string> messageUUID,
    std::string resourcePath, std::optional<hvx::ValueDictionary> resourceMetadata)
    : HVXSocketPairMessage(HVXSocketPairResourceTransferMessage::kCommand), resourcePath_(std::move(resourcePath)) {
  sequenceNumber_ = sequenceNumber;
  streamID_ = streamID;
  expectsPeerResponse_ = expectsPeerResponse;
  wantsAppAck_ = wantsAppAck;
  peerResponseIdentifier_ = std::move(peerResponseIdentifier);
  messageUUID_ = std::move(messageUUID);
  // Encoded once, so a start sent again after `reset` carries the same metadata bytes.
  if (resourceMetadata) encodedMetadata_ = QJEncodeDictionary(*resourceMetadata);
}

HVXSocketPairResourceTransferSender::~HVXSocketPairResourceTransferSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool HVXSocketPairResourceTransferSender::openFile() {
  // While a descriptor is held the size is not measured again, so the pieces of one pass agree on
  // `totalSize_`.
  if (fd_ >= 0) return true;
  const int fd = ::open(resourcePath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QLLog("Resource transfer cannot open %@ (errno %d)", resourcePath_, errno);
    return false;
  }
  struct stat info {};
  // Opening a directory read-only can succeed, so the kind of file is checked here. `fd_` is set
  // only after this check, so a failure leaves it at -1 and a later call tries again.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    QLLog("Resource transfer %@ is not a regular file", resourcePath_);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  totalSize_ = static_cast<uint64_t>(info.st_size);
  return true;
}

std::optional<hvx::Data> HVXSocketPairResourceTransferSender::read(uint64_t offset, uint64_t length) {
  const bool inBlock = offset >= blockOffset_ && offset + length <= blockOffset_ + block_.size();
  if (inBlock) {
    // The bytes are at hand; the file is still asked whether it has been cut short (its end,
    // the cheapest question: reads go by offset, so the position moved is never used).
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0 || static_cast<uint64_t>(end) < totalSize_) {
      QLLog("Resource transfer read of %@ at %llu failed (errno %d)", resourcePath_, offset, 0);
      return std::nullopt;
    }
  } else {
    block_.resize(static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(length, kHVXResourceTransferReadBlockSize), totalSize_ - offset)));
    blockOffset_ = offset;
    size_t done = 0;
    while (done < block_.size()) {
      const ssize_t n =
          ::pread(fd_, block_.data() + done, block_.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        QLLog("Resource transfer read of %@ at %llu failed (errno %d)", resourcePath_, offset + done, n < 0 ? errno : 0);
        dropBlock();
        return std::nullopt;
      }
      done += static_cast<size_t>(n);
    }
  }
  const auto from = block_.begin() + static_cast<std::ptrdiff_t>(offset - blockOffset_);
  return hvx::Data(from, from + static_cast<std::ptrdiff_t>(length));
}

void HVXSocketPairResourceTransferSender::dropBlock() {
  hvx::Data().swap(block_);
  blockOffset_ = 0;
}

std::shared_ptr<HVXSocketPairResourceTransferMessage> HVXSocketPairResourceTransferSender::nextMessage() {
  if (isDone() || !openFile()) return nullptr;
  const bool start = !startSent_;
  const uint64_t offset = start ? 0 : nextByte_;
  const uint64_t length = std::min<uint64_t>(maxChunkSize_, totalSize_ - offset);
  std::optional<hvx::Data> bytes = read(offset, length);
  if (!bytes) return nullptr;
  auto piece = std::make_shared<HVXSocketPairResourceTransferMessage>(
      start ? platform::kResourceTransferTypeStart : platform::kResourceTransferTypePiece, sequenceNumber_, streamID_,
      messageUUID_, offset, std::move(*bytes));
  if (start) piece->setStartFields(totalSize_, encodedMetadata_);
  piece->setFlags(expectsPeerResponse_, wantsAppAck_, peerResponseIdentifier_);
  piece->setTopic(topic());
  piece->setUseDynamicServiceName(useDynamicServiceName());
  piece->setContext(context());
  startSent_ = true;
  nextByte_ = offset + length;
  // Every byte is read: the sender waits for its acknowledgement without the block.
  if (nextByte_ >= totalSize_) dropBlock();
  return piece;
}

void HVXSocketPairResourceTransferSender::setNextByte(uint64_t byte) {
  // Without a read yet the size is unknown: the file is opened to learn it.
  if (!openFile()) return;
  // The clamp keeps the subtraction in `nextMessage` valid; a byte at or past the end makes the
  // transfer done. With 0, the next message is an ordinary piece at offset 0, not a start.
  nextByte_ = std::min(byte, totalSize_);
  startSent_ = true;
}

void HVXSocketPairResourceTransferSender::reset() {
  nextByte_ = 0;
  startSent_ = false;
  // The file is read afresh: a file replaced since the last start is sent as it is now.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  dropBlock();
}

uint16_t HVXSocketPairResourceTransferSender::answeredProperties() const {
  using P = HVXSocketPairProperty;
  return static_cast<uint16_t>(P::kSequenceNumber) | static_cast<uint16_t>(P::kStreamID) |
         static_cast<uint16_t>(P::kMessageUUID);
}

void HVXSocketPairResourceTransferSender::writeBody(hvx::tunneldelivery::SocketPairFieldWriter& writer) const {
  writeSequenceAndStream(writer);
  writeText(writer, kHVXSocketPairFieldMessageUUID, messageUUID_);
}
