/*
 * Receives one file in chunks and stores it under a generated name in the incoming-files
 * directory. The factory checks the start message, creates the file and writes the first chunk;
 * later chunks are appended strictly in order, gathered in memory and written out in blocks. Once
 * the declared size is reached, the caller can fetch a dictionary with the file's path and any
 * metadata. The received count and the gathering buffer together fix where the next write lands,
 * so they must change together. A receiver destroyed before it was finalized removes its file.
 */
#include "platform/resourcetransfer/HVXSocketPairResourceTransferReceiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/QJCoding.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Random.h"

namespace {

// Tries at a fresh name before a start is refused (a name is taken only by a file of ours).
constexpr int kResourceTransferReceiverNameAttempts = 16;

void resourceTransferReceiverSetError(uint8_t* slot, uint8_t error) {
  if (slot) *slot = error;
}

// The incoming-files directory, made 0700 when missing; false when it cannot be used.
bool resourceTransferReceiverEnsureDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  // The error goes unchecked because mkdir fails too when the parent is missing. Only the last
  // directory is made by mkdir, so 0700 applies to it and not to its parents.
  std::filesystem::create_directories(directory.parent_path(), error);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in the directory's place is refused even when
  // it leads to a directory.
  return ::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A new file of a generated name in `directory`, opened for writing; -1 when none can be made.
int resourceTransferReceiverCreateFile(const std::filesystem::path& directory, std::filesystem::path* path) {
  for (int attempt = 0; attempt < kResourceTransferReceiverNameAttempts; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "rt-%016llx", static_cast<unsigned long long>(platform::Random::next()));
    const std::filesystem::path candidate = directory / name;
    // O_EXCL fails with EEXIST when the name is taken, so an existing file is never opened or
    // overwritten. Only that failure is worth another name; other errors end the search.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

std::filesystem::path HVXSocketPairResourceTransferReceiver::incomingFilePath() {
  return platform::RootDirectory::library() / "IncomingFiles";
}

std::unique_ptr<HVXSocketPairResourceTransferReceiver>
HVXSocketPairResourceTransferReceiver::initWithMessageResumeResourceTransfersReceiverError(
    const platform::ResourceTransferFields& message, bool resumeResourceTransfers, uint8_t* receiverError) {
  resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorNone);
  const bool startType = message.type == platform::kResourceTransferTypeStart;
  // The start type is demanded only when transfers can resume. The total size and a zero offset
  // are needed in both cases.
  if ((resumeResourceTransfers && !startType) || !message.totalSize || message.byteOffset != 0) {
    resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorMalformedStart);
    return nullptr;
  }
  const uint64_t totalSize = *message.totalSize;
  if (totalSize > kHVXResourceTransferMaxFileSize) {
    QLLog("Resource transfer declares %llu bytes, more than %llu", totalSize, kHVXResourceTransferMaxFileSize);
    resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorTooLarge);
    return nullptr;
  }
  if (message.data.size() > totalSize) {
    resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorPastDeclaredSize);
    return nullptr;
  }
  std::optional<hvx::ValueDictionary> metadata;
  if (message.metadata) {
    // The size is checked first, so oversized metadata is never decoded.
    if (message.metadata->size() > kHVXResourceTransferMaxMetadataSize ||
        !(metadata = QJDecodeDictionary(*message.metadata))) {
      resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorMalformedStart);
      return nullptr;
    }
  }
  // Without a root the directory would be relative to wherever the process runs.
  const std::filesystem::path directory = incomingFilePath();
  std::filesystem::path path;
  const int fd = !platform::RootDirectory::current().empty() && resourceTransferReceiverEnsureDirectory(directory)
                     ? resourceTransferReceiverCreateFile(directory, &path)
                     : -1;
  if (fd < 0) {
    QLLog("Resource transfer cannot create a file in %@ (errno %d)", directory.string(), errno);
    resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorStorage);
    return nullptr;
  }
  std::unique_ptr<HVXSocketPairResourceTransferReceiver> receiver(
      new HVXSocketPairResourceTransferReceiver(fd, path, totalSize, std::move(metadata)));
  if (!receiver->write(message.data)) {
    resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorStorage);
    return nullptr;  // the destructor removes the file
  }
  return receiver;
}

HVXSocketPairResourceTransferReceiver::HVXSocketPairResourceTransferReceiver(
    int fd, std::filesystem::path path, uint64_t totalSize, std::optional<hvx::ValueDictionary> metadata)
    : fd_(fd), path_(std::move(path)), totalSize_(totalSize), metadata_(std::move(metadata)) {}

HVXSocketPairResourceTransferReceiver::~HVXSocketPairResourceTransferReceiver() {
  if (!finalized_) abortTransfer();
  closeFile();
}

// False with the error left at none means the chunk was out of step or the receiver has ended; a
// set error means the chunk broke the declared size or storage failed. With a total of 100, offset
// 90 and 20 bytes are refused, since only 10 remain.
bool HVXSocketPairResourceTransferReceiver::appendMessageReceiverError(const platform::ResourceTransferFields& message,
                                                                       uint8_t* receiverError) {
  resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorNone);
  if (finalized_ || aborted_) return false;
  // Checked before the offset: an offset near 2^64 must not wrap past the declared size.
  if (message.byteOffset > totalSize_ || message.data.size() > totalSize_ - message.byteOffset) {
    resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorPastDeclaredSize);
    return false;
  }
  // Gaps and repeats are both refused without changing anything, so the transfer can go on with
  // the chunk that starts at the received count.
  if (message.byteOffset != received_) return false;
  if (!write(message.data)) {
    resourceTransferReceiverSetError(receiverError, kHVXResourceTransferReceiverErrorStorage);
    return false;
  }
  return true;
}

bool HVXSocketPairResourceTransferReceiver::write(std::span<const uint8_t> bytes) {
  // A block is written before it would overflow, so the gathering buffer never grows past it.
  if (!gathered_.empty() && gathered_.size() + bytes.size() > kHVXResourceTransferWriteBlockSize && !writeGathered()) {
    return false;
  }
  // Reserved once, and not at all when the first chunk already holds the whole file.
  if (gathered_.capacity() == 0 && totalSize_ > bytes.size()) {
    gathered_.reserve(static_cast<size_t>(std::min<uint64_t>(totalSize_, kHVXResourceTransferWriteBlockSize)));
  }
  gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
  received_ += bytes.size();
  // The last byte forces a write even when the block is not full, so a complete count means that
  // nothing is still gathered. An empty file passes through here with nothing to write.
  if (gathered_.size() < kHVXResourceTransferWriteBlockSize && received_ < totalSize_) return true;
  return writeGathered();
}

bool HVXSocketPairResourceTransferReceiver::writeGathered() {
  // The gathered bytes are the tail of what was received: with 150 received and 50 gathered, they
  // belong at offset 100.
  const uint64_t at = received_ - gathered_.size();
  size_t done = 0;
  while (done < gathered_.size()) {
    const ssize_t n = ::pwrite(fd_, gathered_.data() + done, gathered_.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // What was gathered is lost: the receiver counts only the blocks written whole.
      received_ = at;
      gathered_.clear();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  gathered_.clear();
  return true;
}

std::optional<hvx::ValueDictionary> HVXSocketPairResourceTransferReceiver::finalizedMessageDictionaryIfDone() {
  if (aborted_ || received_ != totalSize_) return std::nullopt;
  // Later calls skip the sync and close and build the same dictionary again.
  if (!finalized_) {
    if (::fsync(fd_) != 0) QLLog("Resource transfer fsync of %@ failed (errno %d)", path_.string(), errno);
    closeFile();
    finalized_ = true;
  }
  hvx::ValueDictionary dictionary;
  dictionary.set(std::string(HVXMessageResourceTransferURLKey), hvx::Value(path_.string()));
  if (metadata_) dictionary.set(std::string(HVXMessageResourceTransferMetadataKey), hvx::Value(*metadata_));
  return dictionary;
}

void HVXSocketPairResourceTransferReceiver::abortTransfer() {
  // A finalized file is left in place, because its path may already have been handed out.
  if (finalized_ || aborted_) return;
  aborted_ = true;
  closeFile();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    QLLog("Resource transfer cannot remove %@ (errno %d)", path_.string(), errno);
  }
}

void HVXSocketPairResourceTransferReceiver::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Swapping with a temporary gives up the buffer's storage as well as its contents.
  hvx::Data().swap(gathered_);
}
