/*
 * Exercises the resource-transfer message and the sender that cuts a file into such messages. The
 * message tests send objects through their wire bytes and back, or hand raw bytes to the parser.
 * The sender tests pull with nextMessage(), which gives the piece at the current position and
 * moves on, until it returns null. setNextByte() and reset() move that position, so the expected
 * offsets depend on the order of the calls before them.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferSender.h"
#include "platform/messaging/QJCoding.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using Transfer = HVXSocketPairResourceTransferMessage;

// Serialises the message and parses the bytes again, so the tests compare what was on the wire and
// not the object they built. A refused body and a message of another class both give null, which
// is why callers assert on the result before they use it.
std::shared_ptr<Transfer> resourceKindRoundTrip(const HVXSocketPairMessage& message) {
  return std::dynamic_pointer_cast<Transfer>(HVXSocketPairMessage::messageWithData(message.underlyingData()));
}

}  // namespace

// Each type reads back with the fields it carries; the replies go with sequence number 0.
TEST(SocketPairResourceTransferKind, TypesReadBackWithTheirFields) {
  Transfer start(platform::kResourceTransferTypeStart, 7, 3, std::string("u-1"), 0, hvx::Data{1, 2, 3});
  // The total size of 99 does not match the three data bytes on purpose: both must come back as
  // given, neither worked out from the other.
  start.setStartFields(99, hvx::Data{'m'});
  start.setFlags(true, true, std::string("prid"));
  auto back = resourceKindRoundTrip(start);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type(), platform::kResourceTransferTypeStart);
  EXPECT_EQ(back->sequenceNumber(), 7u);
  EXPECT_EQ(back->streamID(), 3u);
  EXPECT_EQ(back->messageUUID(), std::optional<std::string>("u-1"));
  EXPECT_EQ(back->totalSize(), std::optional<uint64_t>(99));
  EXPECT_EQ(back->metadata(), std::optional<hvx::Data>(hvx::Data{'m'}));
  EXPECT_EQ(back->data(), (hvx::Data{1, 2, 3}));
  EXPECT_TRUE(back->expectsPeerResponse() && back->wantsAppAck());
  EXPECT_EQ(back->peerResponseIdentifier(), std::optional<std::string>("prid"));

  // This offset needs 40 bits, so a reader or writer that kept only 32 would return 0xFFFFFFFF.
  auto piece = resourceKindRoundTrip(Transfer(platform::kResourceTransferTypePiece, 7, 3, std::string("u-1"),
                                              0xFFFFFFFFFFull, hvx::Data{4}));
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(piece->byteOffset(), 0xFFFFFFFFFFull);
  // No start fields were set on this piece, and an absent total size must read as no value, not as
  // zero.
  EXPECT_EQ(piece->totalSize(), std::nullopt);

  auto resume = resourceKindRoundTrip(
      *Transfer::resumeMessageWithSequenceNumberStreamIDMessageUUIDNextByteOffset(0, 5, "u-1", 12000));
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->type(), platform::kResourceTransferTypeResume);
  EXPECT_EQ(resume->byteOffset(), 12000u);
  EXPECT_EQ(resume->sequenceNumber(), 0u);
  auto cancel =
      resourceKindRoundTrip(*Transfer::cancelMessageWithSequenceNumberStreamIDMessageUUIDCancelReason(0, 5, "u-1", 4));
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->type(), platform::kResourceTransferTypeCancel);
  EXPECT_EQ(cancel->cancelReason(), 4u);
}

// A body without its type, or with a field of the wrong width, is refused.
TEST(SocketPairResourceTransferKind, MalformedBodiesAreRefused) {
  // Header: command 22, body of one stream-ID field only.
  const hvx::Data noType{22, 0, 0, 0, 0, 0, 0, 5, 2, 0, 2, 0, 1};
  EXPECT_EQ(HVXSocketPairMessage::messageWithData(noType), nullptr);
  // The eighth byte counts the body: 8 bytes here. The first field (22, length 1, value 0) is a
  // valid type, so the refusal comes from field 23, which is a single byte long.
  const hvx::Data shortOffset{22, 0, 0, 0, 0, 0, 0, 8, 22, 0, 1, 0, 23, 0, 1, 5};
  EXPECT_EQ(HVXSocketPairMessage::messageWithData(shortOffset), nullptr);
  // The same type field with nothing after it, in a body of 4 bytes. It parses, which shows that
  // the type is the one field a body must have.
  const hvx::Data typeOnly{22, 0, 0, 0, 0, 0, 0, 4, 22, 0, 1, 3};
  auto minimal = std::dynamic_pointer_cast<Transfer>(HVXSocketPairMessage::messageWithData(typeOnly));
  ASSERT_NE(minimal, nullptr);
  // An absent sequence number has to be told apart from a real 0, which resume and cancel replies
  // carry.
  EXPECT_FALSE(minimal->answers(HVXSocketPairProperty::kSequenceNumber)) << "none on the wire";
}

// The sender reads the file in pieces of its chunk size, the first a start; it follows a new
// next byte and a reset, and gives none once the file is shorter than when it started.
TEST(SocketPairResourceTransferSenderTest, ReadsPiecesAndFollowsTheOtherSide) {
  hvx::test::TemporaryDirectory dir("hvx-sender");
  const std::filesystem::path path = dir.path() / "f.bin";
  std::string content(10000, 'a');
  // 4000 is not a multiple of 26, so each piece begins on another letter (offset 4000 on 'w', 8000
  // on 's') and bytes read from the wrong offset show up.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  // The temporary stream closes at the end of this statement, so the whole content is in the file
  // before the sender reads it.
  std::ofstream(path) << content;
  HVXSocketPairResourceTransferSender sender(9, 2, false, true, std::nullopt, std::string("u"), path.string(),
                                             hvx::ValueDictionary{{"k", hvx::Value("v")}});
  sender.setMaxChunkSize(4000);
  std::vector<std::pair<uint8_t, uint64_t>> seen;
  while (auto piece = sender.nextMessage()) {
    seen.emplace_back(piece->type(), piece->byteOffset());
    EXPECT_EQ(piece->sequenceNumber(), 9u);
    EXPECT_EQ(std::string(piece->data().begin(), piece->data().end()),
              content.substr(piece->byteOffset(), piece->data().size()));
    if (piece->type() == platform::kResourceTransferTypeStart) {
      EXPECT_EQ(piece->totalSize(), std::optional<uint64_t>(10000));
      ASSERT_TRUE(piece->metadata());
      EXPECT_EQ(QJDecodeDictionary(*piece->metadata()), std::optional<hvx::ValueDictionary>(
                                                            hvx::ValueDictionary{{"k", hvx::Value("v")}}));
    }
    // Three pieces are expected; the bound ends the loop if the sender never returns null.
    ASSERT_LT(seen.size(), 10u);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint64_t>>{{1, 0}, {0, 4000}, {0, 8000}}));
  EXPECT_TRUE(sender.isDone());

  // Moving back makes a finished sender unfinished. The 10000 - 6000 = 4000 bytes left fill
  // exactly one piece.
  sender.setNextByte(6000);
  EXPECT_FALSE(sender.isDone());
  auto again = sender.nextMessage();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->byteOffset(), 6000u);
  EXPECT_EQ(again->data().size(), 4000u);

  sender.reset();
  auto restart = sender.nextMessage();
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->type(), platform::kResourceTransferTypeStart);
  // The next position is 4000, so 1000 bytes could still be read from the 5000 left. The null
  // therefore comes from the size having dropped below that of the start, not from reaching the
  // end.
  ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
  EXPECT_EQ(sender.nextMessage(), nullptr) << "shorter than at its start";

  // Construction does not report a missing file; it shows only as a null first message. The
  // directory below exists, yet gives null as well.
  HVXSocketPairResourceTransferSender missing(1, 0, false, false, std::nullopt, std::string("m"),
                                              (dir.path() / "none").string(), std::nullopt);
  EXPECT_EQ(missing.nextMessage(), nullptr);
  HVXSocketPairResourceTransferSender directory(1, 0, false, false, std::nullopt, std::string("d"), dir.path().string(),
                                                std::nullopt);
  EXPECT_EQ(directory.nextMessage(), nullptr);
}

// A file of several read blocks, in pieces that do not divide a block: every piece holds the
// file's bytes at its offset, also when the other side moves the next byte back into an earlier
// block, and a reset reads the file as it is now.
TEST(SocketPairResourceTransferSenderTest, PiecesAcrossReadBlocksHoldTheFileBytes) {
  hvx::test::TemporaryDirectory dir("hvx-sender-blocks");
  const std::filesystem::path path = dir.path() / "f.bin";
  auto write = [&](char salt) {
    std::string content(2 * kHVXResourceTransferReadBlockSize + 12345, '\0');
    // i * 31 alone repeats every 256 bytes as a char, so data from a wrong block could look right.
    // Adding i / 4001 shifts the pattern as the file goes on.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(salt + i * 31 + i / 4001);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return content;
  };
  std::string content = write('a');
  HVXSocketPairResourceTransferSender sender(1, 0, false, false, std::nullopt, std::string("u"), path.string(),
                                             std::nullopt);
  sender.setMaxChunkSize(4000);
  // Captures content by reference, so after the file is rewritten it compares with the new bytes.
  // The length is clamped for the last piece, and a failed ASSERT leaves only this lambda, not the
  // test.
  auto expectPieceAt = [&](uint64_t offset) {
    SCOPED_TRACE(offset);
    auto piece = sender.nextMessage();
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->byteOffset(), offset);
    EXPECT_EQ(std::string(piece->data().begin(), piece->data().end()),
              content.substr(offset, std::min<size_t>(4000, content.size() - offset)));
  };
  for (uint64_t offset = 0; offset < content.size(); offset += 4000) expectPieceAt(offset);
  EXPECT_TRUE(sender.isDone());
  EXPECT_EQ(sender.nextMessage(), nullptr);

  // The last of these starts on the final byte of the first block, so its piece takes one byte
  // there and the rest from the next block. The second piece checks that reading goes on from the
  // new position.
  for (uint64_t back : {uint64_t{70000}, uint64_t{3}, kHVXResourceTransferReadBlockSize - 1}) {
    sender.setNextByte(back);
    expectPieceAt(back);
    expectPieceAt(back + 4000);
  }

  // Same length but every byte is 10 higher ('k' against 'a'), so a block kept from before the
  // reset would fail the comparison.
  content = write('k');
  sender.reset();
  expectPieceAt(0);
  expectPieceAt(4000);
}
