/*
 * Drives the socket-pair resource transfer receiver from the sender's side, with hand-built field
 * sets in place of real messages. A start goes to the factory, which gives back a receiver or null
 * with an error code. Pieces then go to the append call, and the finalize call yields a dictionary
 * once the declared size has arrived. The tests compare those answers with what is on disk under a
 * temporary root, so both the reply and the file left behind are checked. The last test instead
 * clears the process-wide root directory and has to put it back.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/QJCoding.h"
#include "platform/paths/RootDirectory.h"
#include "platform/resourcetransfer/HVXSocketPairResourceTransferReceiver.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using Receiver = HVXSocketPairResourceTransferReceiver;

std::vector<fs::path> receiverTestFiles(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories are skipped, so an incoming directory made on the way to a refusal does not
    // count as a file left behind.
    if (!entry.is_directory()) out.push_back(entry.path());
  }
  return out;
}

hvx::Data receiverTestRead(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return hvx::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

platform::ResourceTransferFields receiverTestStart(uint64_t total, const hvx::Data& data,
                                                   const std::optional<hvx::Data>& metadata = std::nullopt) {
  platform::ResourceTransferFields f;
  f.type = platform::kResourceTransferTypeStart;
  f.totalSize = total;
  f.data = data;
  if (metadata) f.metadata = std::span<const uint8_t>(*metadata);
  return f;
}

// Type and total size stay unset; an append goes by the offset and the data, and pieces built like
// this are accepted.
platform::ResourceTransferFields receiverTestPiece(uint64_t offset, const hvx::Data& data) {
  platform::ResourceTransferFields f;
  f.byteOffset = offset;
  f.data = data;
  return f;
}

// The root is a member, so each test gets a fresh one and files or links made by one test cannot
// reach the next.
class ResourceTransferReceiverFixture : public ::testing::Test {
 protected:
  hvx::test::TemporaryRoot root{"hvx-receiver"};
};

}  // namespace

// Starts a receiver refuses, with the reason the sender learns; none leaves a file behind.
TEST_F(ResourceTransferReceiverFixture, RefusedStartsLeaveNothing) {
  ASSERT_TRUE(root.ready());
  const hvx::Data some(10, 'x');
  const hvx::Data notADictionary{'n', 'o'};
  const hvx::Data hugeMetadata(kHVXResourceTransferMaxMetadataSize + 1, 'm');
  struct Case {
    const char* name;
    platform::ResourceTransferFields fields;
    bool resumable;
    uint8_t error;
  };
  // This and the next two starts each spoil one field of an otherwise good ten-byte start, so a
  // refusal can be pinned on that field.
  auto withOffset = receiverTestStart(10, some);
  withOffset.byteOffset = 4;
  auto pieceType = receiverTestStart(10, some);
  pieceType.type = platform::kResourceTransferTypePiece;
  auto noSize = receiverTestStart(10, some);
  noSize.totalSize.reset();
  // Sizes sit one step past their limit: ten bytes against a declared nine, and one over the
  // largest file and metadata sizes. The flag varies because most of these rules hold in both
  // modes, while the type is checked only for resumable transfers.
  const std::vector<Case> cases{
      {"a piece where a start is due", pieceType, true, kHVXResourceTransferReceiverErrorMalformedStart},
      {"no declared size", noSize, false, kHVXResourceTransferReceiverErrorMalformedStart},
      {"an offset other than 0", withOffset, false, kHVXResourceTransferReceiverErrorMalformedStart},
      {"a size over the bound", receiverTestStart(kHVXResourceTransferMaxFileSize + 1, some), true,
       kHVXResourceTransferReceiverErrorTooLarge},
      {"more bytes than declared", receiverTestStart(9, some), true, kHVXResourceTransferReceiverErrorPastDeclaredSize},
      {"metadata that is no dictionary", receiverTestStart(10, some, notADictionary), true,
       kHVXResourceTransferReceiverErrorMalformedStart},
      {"metadata over its bound", receiverTestStart(10, some, hugeMetadata), true,
       kHVXResourceTransferReceiverErrorMalformedStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each case, so a code left by the previous refusal cannot pass for this one's.
    uint8_t error = 0;
    EXPECT_EQ(Receiver::initWithMessageResumeResourceTransfersReceiverError(c.fields, c.resumable, &error), nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(receiverTestFiles(root.path()).empty());
  }
  // Plain mode does not look at the type.
  EXPECT_NE(Receiver::initWithMessageResumeResourceTransfersReceiverError(pieceType, false, nullptr), nullptr);
}

// Pieces in order complete the file; one elsewhere is refused for a resume (0), one past the
// declared size or with an offset that would wrap is refused for good (3).
TEST_F(ResourceTransferReceiverFixture, PiecesInOrderCompleteTheFile) {
  ASSERT_TRUE(root.ready());
  // The three parts add up to the declared 10000 bytes: 4000 + 4000 + 2000.
  const hvx::Data a(4000, 'a');
  const hvx::Data b(4000, 'b');
  const hvx::Data c(2000, 'c');
  // The name tries to climb two directories. The stored path must still lie directly in the
  // incoming directory, while the metadata comes back unchanged in the final dictionary.
  const hvx::ValueDictionary metadata{{"name", hvx::Value("../../x")}};
  const hvx::Data encoded = *QJEncodeDictionary(metadata);
  auto receiver = Receiver::initWithMessageResumeResourceTransfersReceiverError(receiverTestStart(10000, a, encoded),
                                                                                true, nullptr);
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(receiver->path().parent_path(), Receiver::incomingFilePath());
  // lstat does not follow links, so the modes checked are those of the directory and the file
  // themselves.
  struct stat info {};
  ASSERT_EQ(::lstat(Receiver::incomingFilePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "made when missing, private";
  ASSERT_EQ(::lstat(receiver->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  struct Step {
    uint64_t offset;
    const hvx::Data* data;
    bool accepted;
    uint8_t error;
  };
  // One byte too many: from offset 8000 it would end at 10001 of 10000.
  const hvx::Data tooLong(2001, 'z');
  // The steps share one receiver, so their order matters. With 4000 bytes in, offset 8000 leaves a
  // gap and is refused with 0; offset 4000 fits and brings the count to 8000; the same piece again
  // is now behind and gets 0. The last offset plus 2000 bytes would wrap round to 1899, which
  // looks well inside 10000, so a bare sum could not catch it.
  for (const Step& s : {Step{8000, &c, false, 0}, Step{4000, &b, true, 0}, Step{4000, &b, false, 0},
                        Step{8000, &tooLong, false, kHVXResourceTransferReceiverErrorPastDeclaredSize},
                        Step{std::numeric_limits<uint64_t>::max() - 100, &c, false,
                             kHVXResourceTransferReceiverErrorPastDeclaredSize}}) {
    SCOPED_TRACE(s.offset);
    // Starts at a value no step expects, so reading 0 proves the receiver wrote it, on success as
    // well as on a refusal that allows a resume.
    uint8_t error = 99;
    EXPECT_EQ(receiver->appendMessageReceiverError(receiverTestPiece(s.offset, *s.data), &error), s.accepted);
    EXPECT_EQ(error, s.error);
    EXPECT_FALSE(receiver->finalizedMessageDictionaryIfDone());
  }
  // Only the start and the one accepted piece count; the four refusals moved nothing, so the
  // transfer can go on from here.
  EXPECT_EQ(receiver->totalBytesReceived(), 8000u);
  ASSERT_TRUE(receiver->appendMessageReceiverError(receiverTestPiece(8000, c), nullptr));
  auto dictionary = receiver->finalizedMessageDictionaryIfDone();
  ASSERT_TRUE(dictionary);
  const fs::path path = *hvx::Value(*dictionary).get<std::string>(HVXMessageResourceTransferURLKey);
  EXPECT_EQ(path, receiver->path());
  EXPECT_EQ(hvx::Value(*dictionary).get<hvx::ValueDictionary>(HVXMessageResourceTransferMetadataKey),
            std::optional<hvx::ValueDictionary>(metadata));
  hvx::Data expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(receiverTestRead(path), expected);
  // An empty piece at the exact end has the right offset and exceeds nothing, so only the finished
  // state can refuse it.
  EXPECT_FALSE(receiver->appendMessageReceiverError(receiverTestPiece(10000, {}), nullptr)) << "finished";
  // Abort and destruction each delete the file of an unfinished transfer; after completion neither
  // may.
  receiver->abortTransfer();
  receiver.reset();
  EXPECT_TRUE(fs::exists(path)) << "a finished file is the daemon's";
}

// Pieces of any size, across and beyond the receiver's write blocks, give the file byte for byte.
TEST_F(ResourceTransferReceiverFixture, PiecesAcrossWriteBlocksKeepEveryByte) {
  ASSERT_TRUE(root.ready());
  constexpr size_t kBlock = kHVXResourceTransferWriteBlockSize;
  // The running ends are 4000, 4001, exactly one block, exactly two, two plus 3, three plus 8, and
  // finally three blocks plus 8025. This covers a block filled exactly, a piece that is a whole
  // block, and one larger than a block that starts inside another. The third size needs a block
  // longer than 4001 bytes, or the unsigned subtraction would wrap.
  const std::vector<size_t> sizes{4000, 1, kBlock - 4001, kBlock, 3, kBlock + 5, 4000, 4000, 17};
  size_t total = 0;
  for (size_t size : sizes) total += size;
  hvx::Data content(total);
  // Multiplying by 7 alone would repeat every 256 bytes; the slow second term shifts the pattern,
  // so byte 0 is 0 but byte 256 is 1, and misplaced data shows up.
  for (size_t i = 0; i < total; ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
  auto slice = [&](size_t at, size_t length) {
    return hvx::Data(content.begin() + static_cast<std::ptrdiff_t>(at),
                     content.begin() + static_cast<std::ptrdiff_t>(at + length));
  };
  const hvx::Data first = slice(0, sizes[0]);
  auto receiver =
      Receiver::initWithMessageResumeResourceTransfersReceiverError(receiverTestStart(total, first), true, nullptr);
  ASSERT_NE(receiver, nullptr);
  size_t at = sizes[0];
  for (size_t i = 1; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    const hvx::Data piece = slice(at, sizes[i]);
    ASSERT_TRUE(receiver->appendMessageReceiverError(receiverTestPiece(at, piece), nullptr));
    at += sizes[i];
    EXPECT_EQ(receiver->totalBytesReceived(), at);
    // Asked after every piece: it must stay empty until the last one, and asking early must not
    // disturb the transfer.
    EXPECT_EQ(receiver->finalizedMessageDictionaryIfDone().has_value(), at == total);
  }
  // Read while the receiver is still alive, so the tail shorter than a block must already have
  // been written out, not left for the destructor.
  EXPECT_EQ(receiverTestRead(receiver->path()), content);
}

// A block the file cannot take fails the append that writes it (the earlier ones were only
// gathered), with the storage reason; the receiver counts only the blocks written whole.
TEST_F(ResourceTransferReceiverFixture, BlockTheFileCannotTakeFailsItsAppend) {
  ASSERT_TRUE(root.ready());
  constexpr size_t kPiece = 4000;
  constexpr rlim_t kLimit = 8000;  // two pieces fit; the first block does not
  // The limit and the signal handler belong to the whole process. The member initializer ignores
  // SIGXFSZ before the constructor body lowers the limit, since that signal's default action would
  // end the test program; ignored, the write fails with an error instead. The destructor undoes
  // this in reverse, limit first.
  struct FileSizeLimit {
    rlimit saved{};
    void (*savedHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit limited = saved;
      // Only the soft limit drops; with the hard limit untouched, an unprivileged process can
      // raise it again.
      limited.rlim_cur = kLimit;
      ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, savedHandler);
    }
  };
  const hvx::Data piece(kPiece, 'p');
  auto receiver = Receiver::initWithMessageResumeResourceTransfersReceiverError(receiverTestStart(1u << 20, piece),
                                                                                true, nullptr);
  ASSERT_NE(receiver, nullptr);
  // Copied, because the file is looked for after the receiver has been destroyed.
  const fs::path path = receiver->path();
  uint8_t error = 0;
  bool accepted = true;
  uint64_t offset = kPiece;
  {
    // Scoped to the loop, so the limit is lifted before the checks below, whose own output could
    // otherwise run into it.
    FileSizeLimit limit;
    // The bound of two blocks ends the loop even if no append ever fails. The offset advances only
    // on acceptance, so afterwards it is that of the refused piece.
    while (accepted && offset < 2 * kHVXResourceTransferWriteBlockSize) {
      accepted = receiver->appendMessageReceiverError(receiverTestPiece(offset, piece), &error);
      if (accepted) offset += kPiece;
    }
  }
  EXPECT_FALSE(accepted);
  EXPECT_EQ(error, kHVXResourceTransferReceiverErrorStorage);
  EXPECT_LT(offset, kHVXResourceTransferWriteBlockSize + kPiece) << "reported by the append that filled the block";
  EXPECT_LE(receiver->totalBytesReceived(), kLimit);
  EXPECT_FALSE(receiver->finalizedMessageDictionaryIfDone());
  receiver.reset();
  EXPECT_FALSE(fs::exists(path));
}

// A transfer that ends early, by abort or by its receiver going, leaves no file; an empty file
// is finished by its start alone.
TEST_F(ResourceTransferReceiverFixture, UnfinishedTransfersRemoveTheirFile) {
  ASSERT_TRUE(root.ready());
  const hvx::Data some(100, 's');
  auto aborted = Receiver::initWithMessageResumeResourceTransfersReceiverError(receiverTestStart(200, some), true, nullptr);
  auto dropped = Receiver::initWithMessageResumeResourceTransfersReceiverError(receiverTestStart(200, some), true, nullptr);
  ASSERT_TRUE(aborted && dropped);
  EXPECT_NE(aborted->path(), dropped->path());
  EXPECT_EQ(receiverTestFiles(root.path()).size(), 2u);
  aborted->abortTransfer();
  // This piece would be the right next one and complete the 200 bytes, so the refusal is due to
  // the abort alone.
  EXPECT_FALSE(aborted->appendMessageReceiverError(receiverTestPiece(100, some), nullptr));
  EXPECT_FALSE(aborted->finalizedMessageDictionaryIfDone());
  dropped.reset();
  EXPECT_TRUE(receiverTestFiles(root.path()).empty());

  auto empty = Receiver::initWithMessageResumeResourceTransfersReceiverError(receiverTestStart(0, {}), true, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->finalizedMessageDictionaryIfDone());
}

// An incoming-files directory that is a link elsewhere is not written through.
TEST_F(ResourceTransferReceiverFixture, LinkedDirectoryIsRefused) {
  ASSERT_TRUE(root.ready());
  hvx::test::TemporaryDirectory elsewhere("hvx-receiver-elsewhere");
  // The link can only be created where nothing has its name yet and its parent exists, hence the
  // removal and the new parent first.
  fs::remove_all(Receiver::incomingFilePath());
  fs::create_directories(Receiver::incomingFilePath().parent_path());
  fs::create_directory_symlink(elsewhere.path(), Receiver::incomingFilePath());
  uint8_t error = 0;
  const hvx::Data some(10, 'x');
  EXPECT_EQ(Receiver::initWithMessageResumeResourceTransfersReceiverError(receiverTestStart(10, some), true, &error),
            nullptr);
  EXPECT_EQ(error, kHVXResourceTransferReceiverErrorStorage);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Without a root nothing is made (the directory would be relative to the working directory).
TEST(ResourceTransferReceiverWithoutRoot, RefusesToStore) {
  // Saved and restored by hand, so the checks in between are EXPECTs: an ASSERT would return early
  // and leave later tests without a root.
  const std::filesystem::path previous = platform::RootDirectory::current();
  platform::RootDirectory::setCurrent({});
  uint8_t error = 0;
  const hvx::Data some(10, 'x');
  EXPECT_EQ(Receiver::initWithMessageResumeResourceTransfersReceiverError(receiverTestStart(10, some), true, &error),
            nullptr);
  EXPECT_EQ(error, kHVXResourceTransferReceiverErrorStorage);
  EXPECT_FALSE(fs::exists("Library"));
  platform::RootDirectory::setCurrent(previous);
}
