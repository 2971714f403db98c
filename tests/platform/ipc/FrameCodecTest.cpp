/*
 * Exercises FrameEncoder and FrameDecoder together: messages are encoded, or frames built by hand
 * with rawFrame, and the bytes are fed to a decoder whole or in pieces. Each feed answers
 * needMore, frame or error. A frame is a 24-byte header followed by a property-list body, and the
 * descriptors it carries are handed to feed beside the bytes, to be claimed by uids in the body.
 * The later tests let several decoders share one UnfinishedFrameBudget and check what each is
 * granted and gives back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/ipc/FrameDecoder.h"
#include "platform/ipc/FrameEncoder.h"
#include "platform/ipc/IpcLimits.h"
#include "platform/ipc/UnfinishedFrameBudget.h"
#include "tests/platform/ipc/IpcTestSupport.h"

namespace hvxtest {
namespace {

using platform::FrameDecoder;
using Status = FrameDecoder::Result::Status;

// A cheap open descriptor for tests that care only about how many there are and who closes them.
hvx::UniqueFd devNull() { return hvx::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Sets an id on the message first, because the encoder refuses one without. On failure it records
// a test failure and returns empty bytes, so the calling test runs on.
hvx::Data encode(platform::IpcMessage& message, uint64_t id = 7) {
  message.setMessageId(id);
  std::string error;
  std::optional<hvx::Data> bytes = platform::FrameEncoder::encode(message, &error);
  EXPECT_TRUE(bytes) << error;
  return bytes.value_or(hvx::Data());
}

TEST(FrameCodec, RoundTripFedOneByteAtATime) {
  platform::IpcMessage message = messageWith("text", hvx::Value("hello"));
  message.body().set("number", hvx::Value(int64_t{-5}));
  const hvx::Data bytes = encode(message, 42);
  FrameDecoder decoder;
  FrameDecoder::Result result;
  // Each proper prefix must answer needMore; only the last byte may complete the frame. `result`
  // lives outside the loop so that the final answer can be examined after it.
  for (size_t i = 0; i < bytes.size(); ++i) {
    result = decoder.feed(std::span<const uint8_t>(&bytes[i], 1), {}, nullptr);
    if (i + 1 < bytes.size()) {
      ASSERT_EQ(result.status, Status::needMore) << "at byte " << i;
    }
  }
  ASSERT_EQ(result.status, Status::frame) << result.error;
  EXPECT_EQ(result.message->messageId(), 42u);
  EXPECT_EQ(result.message->kind(), platform::FrameKind::message);
  EXPECT_EQ(result.message->body(), message.body());
  // With the frame delivered, the decoder stands between frames again and holds no partial one.
  EXPECT_TRUE(decoder.atFrameBoundary());
}

TEST(FrameCodec, TwoFramesInOneBufferDecodeInTurn) {
  platform::IpcMessage first = messageWith("n", hvx::Value(int64_t{1}));
  platform::IpcMessage second = messageWith("n", hvx::Value(int64_t{2}));
  hvx::Data bytes = encode(first, 1);
  const hvx::Data more = encode(second, 2);
  bytes.insert(bytes.end(), more.begin(), more.end());
  FrameDecoder decoder;
  // feed stops after one frame and reports the bytes it took, which is where the second frame
  // starts.
  size_t used = 0;
  FrameDecoder::Result a = decoder.feed(bytes, {}, &used);
  ASSERT_EQ(a.status, Status::frame);
  FrameDecoder::Result b = decoder.feed(std::span<const uint8_t>(bytes).subspan(used), {}, nullptr);
  ASSERT_EQ(b.status, Status::frame);
  EXPECT_EQ(a.message->messageId(), 1u);
  EXPECT_EQ(b.message->messageId(), 2u);
}

// Header fields in the order rawFrame takes them. `name` becomes part of the test's name, where
// GoogleTest accepts only letters, digits and underscores.
struct HeaderCase {
  const char* name;
  uint32_t length;
  uint32_t kind;
  uint64_t id;
  uint64_t replyTo;
};

class BadHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BadHeader, IsRefusedBeforeAnyBodyIsRead) {
  const HeaderCase& c = GetParam();
  // No body follows, so the error has to come from the header alone; an accepted header with
  // length 10 would answer needMore.
  const hvx::Data bytes = rawFrame(c.length, c.kind, c.id, c.replyTo, {});
  FrameDecoder decoder;
  FrameDecoder::Result result = decoder.feed(bytes, {}, nullptr);
  EXPECT_EQ(result.status, Status::error);
  EXPECT_TRUE(decoder.failed());
  // A failed decoder offers no room to read into, so a reading loop cannot go on filling it.
  EXPECT_TRUE(decoder.nextReadBuffer().empty());
}

// Each row breaks one rule: a length from 1 to the limit, a kind from 1 to 3, and a message id
// other than 0. A reply (kind 2) must name the message it answers, while kinds 1 and 3 must leave
// that field 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeader,
    ::testing::Values(HeaderCase{"longer_than_8_MiB", platform::IpcLimits::kMaxBodyLength + 1, 1, 1, 0},
                      HeaderCase{"length_all_ones", 0xffffffffu, 1, 1, 0},
                      HeaderCase{"empty_body", 0, 1, 1, 0}, HeaderCase{"kind_zero", 10, 0, 1, 0},
                      HeaderCase{"kind_four", 10, 4, 1, 0}, HeaderCase{"message_id_zero", 10, 1, 0, 0},
                      HeaderCase{"reply_naming_nothing", 10, 2, 5, 0},
                      HeaderCase{"message_naming_a_reply", 10, 1, 5, 3},
                      HeaderCase{"event_naming_a_reply", 10, 3, 5, 3}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(FrameCodec, AHeaderAtTheLimitIsAccepted) {
  const hvx::Data bytes = rawFrame(platform::IpcLimits::kMaxBodyLength, 1, 1, 0, {});
  FrameDecoder decoder;
  EXPECT_EQ(decoder.feed(bytes, {}, nullptr).status, Status::needMore);
  // The body buffer grows with the bytes that arrive, not with the length announced.
  EXPECT_LE(decoder.nextReadBuffer().size(), platform::IpcLimits::kReadChunk);
}

// `descriptors` is how many open descriptors travel with the body, whatever its uids claim.
struct BodyCase {
  const char* name;
  hvx::Data body;
  size_t descriptors;
};

class BadBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BadBody, ClosesEveryDescriptorItCarried) {
  const BodyCase& c = GetParam();
  // Taken before any descriptor is opened. The inner scope below ends before the second count, so
  // the decoder and the result are gone by then and a descriptor that is still open shows up as a
  // difference.
  const size_t before = openDescriptorCount();
  {
    std::vector<hvx::UniqueFd> fds;
    for (size_t i = 0; i < c.descriptors; ++i) fds.push_back(devNull());
    // The header is valid and gives the true body length, so only the body or its descriptors can
    // cause the error.
    const hvx::Data bytes = rawFrame(static_cast<uint32_t>(c.body.size()), 1, 1, 0, c.body);
    FrameDecoder decoder;
    FrameDecoder::Result result = decoder.feed(bytes, std::move(fds), nullptr);
    EXPECT_EQ(result.status, Status::error);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

// A uid in the body is the index of a descriptor sent with the frame.
hvx::Value dictionaryWithUid(uint64_t uid) {
  hvx::ValueDictionary body;
  body.set("object", hvx::Value(hvx::Uid{uid}));
  return hvx::Value(body);
}

// The body must be a dictionary, and uids and descriptors must match exactly. With two descriptors
// the valid indexes are 0 and 1, so uid 2 points past them, while uid 0 alone leaves the second
// descriptor unclaimed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBody,
    ::testing::Values(BodyCase{"not_a_property_list", hvx::Data{'n', 'o', 'p', 'e'}, 0},
                      BodyCase{"an_array", plistBytes(hvx::Value(hvx::Value::Array{hvx::Value(1)})), 0},
                      BodyCase{"a_string", plistBytes(hvx::Value("text")), 1},
                      BodyCase{"uid_without_descriptor", plistBytes(dictionaryWithUid(0)), 0},
                      BodyCase{"uid_past_the_descriptors", plistBytes(dictionaryWithUid(2)), 2},
                      BodyCase{"unclaimed_descriptor", plistBytes(dictionaryWithUid(0)), 2},
                      BodyCase{"descriptor_and_no_uid", plistBytes(hvx::Value(hvx::ValueDictionary{})), 1}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(FrameCodec, DescriptorsAfterTheFirstByteAreRefused) {
  platform::IpcMessage message = messageWith("k", hvx::Value("v"));
  const hvx::Data bytes = encode(message);
  FrameDecoder decoder;
  // Three bytes are only part of the header, but they begin the frame, so the descriptor fed with
  // the rest comes too late.
  ASSERT_EQ(decoder.feed(std::span<const uint8_t>(bytes).first(3), {}, nullptr).status, Status::needMore);
  std::vector<hvx::UniqueFd> late;
  late.push_back(devNull());
  EXPECT_EQ(decoder.feed(std::span<const uint8_t>(bytes).subspan(3), std::move(late), nullptr).status, Status::error);
}

TEST(FrameCodec, MoreThanEightDescriptorsAreRefused) {
  std::vector<hvx::UniqueFd> fds;
  for (int i = 0; i < 9; ++i) fds.push_back(devNull());
  FrameDecoder decoder;
  // The header is valid and announces 10 body bytes that are not supplied, so the refusal comes
  // from the descriptor count, before the body arrives.
  const hvx::Data header = rawFrame(10, 1, 1, 0, {});
  EXPECT_EQ(decoder.feed(header, std::move(fds), nullptr).status, Status::error);
}

TEST(FrameCodec, DescriptorsArriveInUidOrder) {
  platform::IpcMessage message;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // addDescriptor takes the descriptor over and returns the uid that the body uses to refer to it.
  message.body().set("read", hvx::Value(message.addDescriptor(hvx::UniqueFd(pipeFds[0]))));
  message.body().set("write", hvx::Value(message.addDescriptor(hvx::UniqueFd(pipeFds[1]))));
  const hvx::Data bytes = encode(message);
  std::vector<hvx::UniqueFd> received;
  // Hands the descriptors over in the message's own order, standing in for the transport; the uids
  // are resolved against that order.
  for (auto& fd : message.descriptors()) received.push_back(std::move(fd));
  FrameDecoder decoder;
  FrameDecoder::Result result = decoder.feed(bytes, std::move(received), nullptr);
  ASSERT_EQ(result.status, Status::frame) << result.error;
  const int write = result.message->descriptorForKey("write");
  const int read = result.message->descriptorForKey("read");
  ASSERT_GE(write, 0);
  ASSERT_GE(read, 0);
  // Works only if the uids were matched correctly: had the two ends been swapped, writing to the
  // read end would fail.
  ASSERT_EQ(::write(write, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(read, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

// Decoders share one budget for the frames they have begun: a body's buffer grows (doubling,
// never past its length) only by what the budget grants, the decoder whose growth would pass
// the cap fails, and a finished or failed frame gives its bytes back.
TEST(FrameCodec, UnfinishedFramesShareOneCappedBudget) {
  constexpr size_t kCap = 768u << 10;
  platform::UnfinishedFrameBudget budget(kCap);
  platform::IpcMessage message = messageWith("blob", hvx::Value(hvx::Data(600u << 10, 0x5a)));
  const hvx::Data frame = encode(message);
  // The header and 400 KiB of a body slightly over 600 KiB.
  const std::span<const uint8_t> firstHalf(frame.data(), 24 + (400u << 10));

  FrameDecoder first(&budget);
  ASSERT_EQ(first.feed(firstHalf, {}, nullptr).status, Status::needMore);
  const size_t held = budget.bufferedBytes();
  EXPECT_EQ(held, first.bufferedBytes());
  EXPECT_GE(held, 400u << 10);
  // The buffer may run ahead of the bytes received, but not past the body's length, which is the
  // frame less its 24-byte header.
  EXPECT_LE(held, frame.size() - 24);
  EXPECT_EQ(budget.unfinishedFrames(), 1u);

  // The first decoder already holds at least 400 KiB, so a second needing as much would reach 800
  // KiB, past the cap of 768 KiB.
  FrameDecoder second(&budget);
  FrameDecoder::Result refused = second.feed(firstHalf, {}, nullptr);
  ASSERT_EQ(refused.status, Status::error);
  EXPECT_EQ(refused.error, "unfinished frames would hold more than their cap of 786432 bytes");
  EXPECT_EQ(second.failureReason(), refused.error);
  EXPECT_TRUE(second.nextReadBuffer().empty());
  // The bytes already granted to the second decoder are returned when it fails, leaving just the
  // first one's.
  EXPECT_EQ(budget.bufferedBytes(), held) << "the refused decoder holds nothing";
  EXPECT_LE(budget.bufferedBytes(), kCap);

  size_t used = 0;
  FrameDecoder::Result done =
      first.feed(std::span<const uint8_t>(frame.data() + firstHalf.size(), frame.size() - firstHalf.size()), {}, &used);
  ASSERT_EQ(done.status, Status::frame) << done.error;
  EXPECT_EQ(done.message->body(), message.body());
  EXPECT_EQ(budget.bufferedBytes(), 0u);
  EXPECT_EQ(budget.unfinishedFrames(), 0u);
  EXPECT_EQ(budget.description(),
            "0 unfinished IPC frames hold 0 bytes (cap 786432), 0 of them in large frames (cap 786432); 0 bytes more in "
            "frames within their connection's share of 0");

  {
    // Destroyed in mid-frame, with neither a finished frame nor an error to release its bytes.
    FrameDecoder abandoned(&budget);
    ASSERT_EQ(abandoned.feed(firstHalf, {}, nullptr).status, Status::needMore);
    EXPECT_GT(budget.bufferedBytes(), 0u);
  }
  EXPECT_EQ(budget.bufferedBytes(), 0u) << "a decoder gives its bytes back when it goes";
}

// Frames with long bodies may hold only what the budget keeps beyond the room for short ones:
// peers holding long frames half sent cannot keep another peer's short frame (a set-up) from
// being read, and short frames may still take the budget to its whole cap.
TEST(FrameCodec, LongUnfinishedFramesLeaveRoomForShortOnes) {
  constexpr size_t kCap = 1u << 20;
  constexpr size_t kSmallRoom = 256u << 10;
  constexpr size_t kLargeBody = 128u << 10;
  platform::UnfinishedFrameBudget budget(kCap, kSmallRoom, kLargeBody);
  // 1 MiB less 256 KiB leaves 768 KiB, which is the 786432 in the refusal below.
  ASSERT_EQ(budget.largeFramesCapBytes(), kCap - kSmallRoom);

  platform::IpcMessage longMessage = messageWith("blob", hvx::Value(hvx::Data(600u << 10, 0x5a)));
  const hvx::Data longFrame = encode(longMessage);
  const std::span<const uint8_t> longStart(longFrame.data(), 24 + (400u << 10));  // its buffer grows to 512 KiB

  FrameDecoder firstLong(&budget);
  ASSERT_EQ(firstLong.feed(longStart, {}, nullptr).status, Status::needMore);
  EXPECT_EQ(budget.largeFrameBytes(), 512u << 10);
  // The first long frame holds 512 KiB of the 768 KiB, so 256 KiB are left, too little for the 400
  // KiB fed here.
  FrameDecoder secondLong(&budget);
  FrameDecoder::Result refused = secondLong.feed(longStart, {}, nullptr);
  ASSERT_EQ(refused.status, Status::error);
  EXPECT_EQ(refused.error, "unfinished large frames would hold more than their cap of 786432 bytes");
  EXPECT_EQ(budget.largeFrameBytes(), 512u << 10) << "the refused frame holds nothing";

  // Short frames, each 100 KiB of a body one byte longer: five fit beside the long one, the
  // sixth would pass the whole cap.
  platform::IpcMessage shortMessage = messageWith("blob", hvx::Value(hvx::Data(100u << 10, 0x5a)));
  // The body is 100 KiB plus a little property-list wrapping, under the 128 KiB from which a frame
  // counts as large.
  const hvx::Data shortFrame = encode(shortMessage);
  const std::span<const uint8_t> shortStart(shortFrame.data(), shortFrame.size() - 1);
  std::vector<std::unique_ptr<FrameDecoder>> shorts;
  for (int i = 0; i < 5; ++i) {
    shorts.push_back(std::make_unique<FrameDecoder>(&budget));
    ASSERT_EQ(shorts.back()->feed(shortStart, {}, nullptr).status, Status::needMore) << "short frame " << i;
  }
  // 512 KiB and five times about 100 KiB come to some 1012 KiB, above the 768 KiB open to large
  // frames but within the 1024 KiB cap. A sixth would need about 1112 KiB.
  EXPECT_GT(budget.bufferedBytes(), budget.largeFramesCapBytes()) << "short frames may use the whole cap";
  FrameDecoder sixth(&budget);
  FrameDecoder::Result full = sixth.feed(shortStart, {}, nullptr);
  ASSERT_EQ(full.status, Status::error);
  EXPECT_EQ(full.error, "unfinished frames would hold more than their cap of 1048576 bytes");
  EXPECT_LE(budget.bufferedBytes(), kCap);

  // The long frame, finished, gives its share back to the long frames.
  shorts.clear();
  // The short decoders have to go first: finishing the long frame takes its buffer past 600 KiB,
  // and with their 500 KiB that would exceed the cap.
  ASSERT_EQ(firstLong.feed(std::span<const uint8_t>(longFrame).subspan(longStart.size()), {}, nullptr).status,
            Status::frame);
  EXPECT_EQ(budget.largeFrameBytes(), 0u);
  FrameDecoder thirdLong(&budget);
  EXPECT_EQ(thirdLong.feed(longStart.first(24 + (200u << 10)), {}, nullptr).status, Status::needMore);
}

// However many connections hold long frames half sent (so many that the whole cap is taken), a
// frame within its connection's share is read: it takes nothing from the cap and is never
// refused. One byte longer, it is refused like any other.
TEST(FrameCodec, AFrameWithinItsConnectionsShareIsReadWhenTheCapIsTaken) {
  constexpr size_t kCap = 1u << 20;
  constexpr size_t kShare = 4u << 10;
  platform::UnfinishedFrameBudget budget(kCap, 0, 0, kShare);
  // A frame whose body is exactly `bodyLength` bytes: a dictionary with one data value.
  const auto frameOfBody = [](size_t bodyLength) {
    // The wrapping's size varies with the data's length, so padding sizes are tried until the body
    // comes out exact, starting 64 bytes below it. The condition keeps the unsigned subtraction
    // from wrapping for short bodies.
    for (size_t pad = bodyLength > 64 ? bodyLength - 64 : 0; pad < bodyLength; ++pad) {
      platform::IpcMessage message = messageWith("p", hvx::Value(hvx::Data(pad, 0x21)));
      hvx::Data frame = encode(message);
      if (frame.size() - 24 == bodyLength) return frame;
    }
    // No padding gave the length; callers assert that the frame is not empty.
    return hvx::Data();
  };
  // Four long frames of 256 KiB, one byte short each, take the whole cap.
  const hvx::Data longFrame = frameOfBody(256u << 10);
  ASSERT_FALSE(longFrame.empty());
  const std::span<const uint8_t> longStart(longFrame.data(), longFrame.size() - 1);
  std::vector<std::unique_ptr<FrameDecoder>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<FrameDecoder>(&budget));
    ASSERT_EQ(holders.back()->feed(longStart, {}, nullptr).status, Status::needMore) << "holder " << i;
  }
  // Each buffer has grown to its full 256 KiB although one byte is still to come, and four of them
  // make exactly 1 MiB.
  EXPECT_EQ(budget.bufferedBytes(), kCap);

  const hvx::Data withinShare = frameOfBody(kShare);
  const hvx::Data pastShare = frameOfBody(kShare + 1);
  ASSERT_FALSE(withinShare.empty());
  ASSERT_FALSE(pastShare.empty());
  FrameDecoder setUp(&budget);
  ASSERT_EQ(setUp.feed(std::span<const uint8_t>(withinShare).first(withinShare.size() - 1), {}, nullptr).status,
            Status::needMore);
  // All 4096 bytes of the body are counted here, though only 4095 have arrived.
  EXPECT_EQ(budget.sharedBytes(), kShare);
  EXPECT_EQ(budget.bufferedBytes(), kCap) << "the share takes nothing from the cap";
  EXPECT_EQ(setUp.feed(std::span<const uint8_t>(withinShare).last(1), {}, nullptr).status, Status::frame);
  EXPECT_EQ(budget.sharedBytes(), 0u);

  FrameDecoder longer(&budget);
  // At 4097 bytes the body no longer fits the share and must draw on the cap, which the four
  // holders still fill. It is refused even though the whole frame arrives in one call.
  EXPECT_EQ(longer.feed(pastShare, {}, nullptr).status, Status::error);
}

TEST(FrameCodec, EncoderRefusesWhatTheDecoderWouldRefuse) {
  std::string error;
  platform::IpcMessage unclaimed = messageWith("k", hvx::Value("v"));
  // The returned uid is dropped, so nothing in the body claims the descriptor.
  unclaimed.addDescriptor(devNull());
  unclaimed.setMessageId(1);
  EXPECT_FALSE(platform::FrameEncoder::encode(unclaimed, &error));

  platform::IpcMessage tooMany;
  hvx::Value::Array uids;
  // Every descriptor is claimed by a uid, so the count of nine is the only reason to refuse.
  for (int i = 0; i < 9; ++i) uids.push_back(hvx::Value(tooMany.addDescriptor(devNull())));
  tooMany.body().set("fds", hvx::Value(uids));
  tooMany.setMessageId(1);
  EXPECT_FALSE(platform::FrameEncoder::encode(tooMany, &error));

  // The data alone is as long as a body may be, so the property list around it takes the body over
  // the limit.
  platform::IpcMessage tooLong = messageWith("blob", hvx::Value(hvx::Data(platform::IpcLimits::kMaxBodyLength, 0)));
  tooLong.setMessageId(1);
  EXPECT_FALSE(platform::FrameEncoder::encode(tooLong, &error));

  // No id is ever set on this one.
  platform::IpcMessage noId = messageWith("k", hvx::Value("v"));
  EXPECT_FALSE(platform::FrameEncoder::encode(noId, &error));
}

}  // namespace
}  // namespace hvxtest
