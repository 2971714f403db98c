// The push-service frames: the length-prefixed codec, every frame kind both ways, and the
// strict readers.
#include <gtest/gtest.h>

#include "platform/crypto/Curve25519Keys.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/push/PushChallenge.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrameLimits.h"
#include "platform/push/PushFrames.h"

namespace platform {
namespace {

// Writes the length as four bytes, highest first; each cast keeps the low eight bits. A length of
// 300 becomes 0, 0, 1, 44.
hvx::Data lengthPrefix(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

TEST(PushFrameCodecTest, FramesSplitAnywhereComeOutWhole) {
  hvx::Data stream;
  for (int64_t i = 1; i <= 3; ++i) {
    hvx::Data frame = encodePushFrame({{"kind", "ping"}, {"id", i}}).value();
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  PushFrameReader reader;
  std::vector<int64_t> ids;
  for (uint8_t byte : stream) {
    // The span covers a single loop variable, so a frame can come out whole only if the reader
    // keeps the earlier bytes itself. Until the last byte of a frame arrives, next must answer
    // something other than frame.
    reader.append(std::span<const uint8_t>(&byte, 1));
    hvx::ValueDictionary frame;
    while (reader.next(frame) == PushFrameReader::Status::frame) ids.push_back(frame.find("id")->int64Value().value());
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  // Nothing may be left over once the third frame is out, or a later frame would start at the
  // wrong byte.
  EXPECT_EQ(reader.bufferedBytes(), 0u);
}

struct MalformedCase {
  const char* name;
  hvx::Data bytes;
};

// Makes a failing case print its name instead of its raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class PushFrameMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PushFrameMalformedTest, IsRefusedAndStaysRefused) {
  PushFrameReader reader;
  reader.append(GetParam().bytes);
  hvx::ValueDictionary frame;
  std::string error;
  EXPECT_EQ(reader.next(frame, &error), PushFrameReader::Status::malformed);
  EXPECT_FALSE(error.empty());
  // A well-formed frame follows, yet the reader must go on refusing. After a bad length or body
  // the place where the next frame starts can't be relied on.
  reader.append(encodePushFrame({{"kind", "ping"}}).value());
  EXPECT_EQ(reader.next(frame), PushFrameReader::Status::malformed);
}

// Gives the body its true length, so that a refusal can come only from what the body holds.
hvx::Data framed(hvx::Data body) {
  hvx::Data out = lengthPrefix(static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The oversized case sends four header bytes and no body, so the reader must refuse from the
// length alone and not wait for the rest. The array is a valid property list, but a frame has to
// be a dictionary.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PushFrameMalformedTest,
    ::testing::Values(
        MalformedCase{"ZeroLength", lengthPrefix(0)},
        MalformedCase{"AboveTheLimitOnItsHeaderAlone", lengthPrefix(PushFrameLimits::kMaxBodyLength + 1)},
        MalformedCase{"NotAPropertyList", framed({'h', 'e', 'l', 'l', 'o'})},
        MalformedCase{"AnArray", framed(hvx::BinaryPlistWriter::encode(hvx::Value(hvx::Value::Array{1})).bytes.value())}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PushFrameCodecTest, ABodyAboveTheLimitIsNotWritten) {
  std::string error;
  // The data alone already fills the limit, so the key and the property list around it push the
  // body over.
  EXPECT_FALSE(encodePushFrame({{"P", hvx::Data(PushFrameLimits::kMaxBodyLength, 0)}}, &error));
  EXPECT_FALSE(error.empty());
}

TEST(PushFramesTest, EveryServerFrameTravelsUnchanged) {
  // The pong appears with and without an id, since a missing optional field has to come back
  // missing.
  const std::vector<PushServerFrame> frames{
      PushChallengeFrame{1, hvx::Data(32, 1)},
      PushWelcomeFrame{hvx::Data(32, 2), hvx::Data{0x30, 0x01}, 4096, 16384},
      PushRefusedFrame{1, "bad"},
      PushAcceptedFrame{7},
      PushResponseFrame{7, hvx::Data(32, 3), 1001},
      PushResultFrame{7, 0},
      PushMessageFrame{9, "com.vexlo.t", {{"c", 100}, {"H", 3}}},
      PushPendingFrame{"com.vexlo.t"},
      PushNothingStoredFrame{"com.vexlo.t"},
      PushPongFrame{5},
      PushPongFrame{std::nullopt},
  };
  for (const PushServerFrame& frame : frames) {
    std::string error;
    // The trip goes through the dictionary form only; the byte codec has its own tests above.
    std::optional<PushServerFrame> back = decodePushServerFrame(pushFrameDictionary(frame), &error);
    ASSERT_TRUE(back) << pushFrameKindName(frame) << ": " << error;
    // The index tells which frame type the variant holds, so a frame decoded as another type fails
    // here even if its fields look alike.
    EXPECT_EQ(back->index(), frame.index());
    EXPECT_EQ(pushFrameDictionary(*back), pushFrameDictionary(frame)) << pushFrameKindName(frame);
  }
}

TEST(PushFramesTest, EveryClientFrameTravelsUnchanged) {
  // Covers both forms of the optional last hello field, and empty lists and bodies, which must be
  // accepted and not taken for missing ones.
  const std::vector<PushClientFrame> frames{
      PushHelloFrame{1, hvx::Data(32, 4), hvx::Data(64, 5), std::nullopt},
      PushHelloFrame{1, hvx::Data(32, 4), hvx::Data(64, 5), hvx::Data(32, 6)},
      PushTopicsFrame{{"a", "b"}},
      PushTopicsFrame{{}},
      PushSendFrame{3, "com.vexlo.t", 160, {}},
      PushAckFrame{12},
      PushPingFrame{2},
  };
  for (const PushClientFrame& frame : frames) {
    std::string error;
    std::optional<PushClientFrame> back = decodePushClientFrame(pushFrameDictionary(frame), &error);
    ASSERT_TRUE(back) << pushFrameKindName(frame) << ": " << error;
    // Compares the dictionaries, which also carry the "kind" entry, so a changed kind shows up
    // too.
    EXPECT_EQ(pushFrameDictionary(*back), pushFrameDictionary(frame)) << pushFrameKindName(frame);
  }
}

struct RefusedFrameCase {
  const char* name;
  hvx::ValueDictionary body;
  // The whole text must match, so rewording a message in the decoder means changing it here.
  const char* error;
};

void PrintTo(const RefusedFrameCase& c, std::ostream* os) { *os << c.name; }

class PushClientFrameRefusalTest : public ::testing::TestWithParam<RefusedFrameCase> {};

TEST_P(PushClientFrameRefusalTest, IsRefusedWithItsReason) {
  std::string error;
  EXPECT_FALSE(decodePushClientFrame(GetParam().body, &error));
  EXPECT_EQ(error, GetParam().error);
}

// Bodies meant to fail on one field keep the others well formed, so that the message names the
// intended field. The topic case has one entry more than kMaxTopics, while its message spells the
// limit out as 1024: a new limit needs a new text here as well.
INSTANTIATE_TEST_SUITE_P(
    Frames, PushClientFrameRefusalTest,
    ::testing::Values(
        RefusedFrameCase{"NoKind", {{"id", 1}}, "a frame needs a \"kind\" string"},
        RefusedFrameCase{"UnknownKind", {{"kind", "welcome"}}, "unknown frame kind \"welcome\""},
        RefusedFrameCase{"IdZero", {{"kind", "ack"}, {"id", 0}}, "ack: \"id\" must be a positive integer"},
        RefusedFrameCase{"IdNegative", {{"kind", "ack"}, {"id", -4}}, "ack: \"id\" must be a positive integer"},
        RefusedFrameCase{"ShortKey",
                         {{"kind", "hello"}, {"protocolVersion", 1}, {"publicKey", hvx::Data(31, 0)}, {"signature", hvx::Data(64, 0)}},
                         "hello: \"publicKey\" must be data of 32 bytes"},
        RefusedFrameCase{"TokenNotData",
                         {{"kind", "hello"}, {"protocolVersion", 1}, {"publicKey", hvx::Data(32, 0)},
                          {"signature", hvx::Data(64, 0)}, {"token", "x"}},
                         "hello: \"token\" must be data"},
        RefusedFrameCase{"EmptyTopic",
                         {{"kind", "send"}, {"id", 1}, {"topic", ""}, {"command", 1}, {"body", hvx::ValueDictionary()}},
                         "send: \"topic\" must be a topic of 1 to 255 bytes"},
        RefusedFrameCase{"BodyNotADictionary",
                         {{"kind", "send"}, {"id", 1}, {"topic", "t"}, {"command", 1}, {"body", hvx::Value::Array{}}},
                         "send: \"body\" must be a dictionary"},
        RefusedFrameCase{"TopicNotAString", {{"kind", "topics"}, {"topics", hvx::Value::Array{1}}},
                         "topics: \"topics\" must be an array of topics of 1 to 255 bytes"},
        RefusedFrameCase{"TooManyTopics",
                         {{"kind", "topics"}, {"topics", hvx::Value::Array(PushTopicLimits::kMaxTopics + 1, "t")}},
                         "topics: \"topics\" must be an array of at most 1024 topics"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PushChallengeTest, OnlyTheKeysOwnSignatureOfThisNonceVerifies) {
  auto key = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::ed25519).value();
  const hvx::Data publicKey = hvx::crypto::rawPublicKeyBytes(key).value();
  // The same signature is tried below with another nonce and then with another key, so neither can
  // be swapped without verification failing.
  const hvx::Data nonce(32, 0x11);
  hvx::Data signature = signPushChallenge(key, nonce).value();
  EXPECT_TRUE(verifyPushChallenge(publicKey, nonce, signature));
  EXPECT_FALSE(verifyPushChallenge(publicKey, hvx::Data(32, 0x12), signature));
  auto other = hvx::crypto::generateCurveKey(hvx::crypto::CurveKeyType::ed25519).value();
  EXPECT_FALSE(verifyPushChallenge(hvx::crypto::rawPublicKeyBytes(other).value(), nonce, signature));
  hvx::Data identity(32, 0);
  identity[0] = 1;  // the neutral point: every signature (R = 0, s = 0) would verify under it
  // The first half is R, again the encoded neutral point, and the second half is s = 0. The
  // equation sB = R + hA then reads 0 = 0 + 0 for any message, so the refusal has to come from a
  // check on the points and not from the equation.
  hvx::Data trivial(64, 0);
  trivial[0] = 1;
  EXPECT_FALSE(verifyPushChallenge(identity, nonce, trivial));
  // Changes the signature in place by a single bit of its first half, so it has to come after the
  // checks that need it whole.
  signature[10] ^= 1;
  EXPECT_FALSE(verifyPushChallenge(publicKey, nonce, signature));
}

}  // namespace
}  // namespace platform
