// The radio simulator's device protocol (platform/radio/wire): messages, frames, the reader and
// the socket calls that carry a pipe's descriptor with its frame.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/plist/BinaryPlistWriter.h"
#include "platform/radio/wire/RadioMessageReader.h"
#include "platform/radio/wire/RadioMessages.h"
#include "platform/radio/wire/RadioWireSocket.h"
#include "platform/value/Uid.h"

namespace {

using namespace platform::radio;

// Written in upper case because the identifier test at the end uses it as the canonical form of
// its lower-case spelling.
const std::string kPeerA = "0F6C1D2E-3A4B-4C5D-8E9F-00112233AA01";

// One of every message, with every optional field set somewhere.
std::vector<RadioMessage> everyRadioMessage() {
  // Types with optional fields appear more than once where one sample cannot show a field both set
  // and absent. Several values sit at an edge: the largest send id, a datagram of exactly the
  // permitted length, a negative advertising type, empty data. A new message type needs a sample
  // here, or the count of ops in EveryMessageSurvivesItsFrame no longer matches the variant.
  return {RadioHello{kPeerA},
          LeConnect{kPeerA},
          LeDisconnect{kPeerA},
          LeSend{kPeerA, UINT64_MAX, hvx::Data(RadioWireLimits::kMaxDatagramLength, 0xA5)},
          LeAdvertiseStart{-7, {1, 2}},
          LeAdvertiseStop{2},
          LeScanStart{1, {3}, hvx::Data{0xFF}, {kPeerA}, true, true},
          LeScanStart{1, {}, std::nullopt, {}, false, false},
          LeScanStop{1},
          CentralRetrieve{9, {kPeerA, "not-a-uuid"}},
          CentralConnect{kPeerA},
          CentralCancel{kPeerA},
          PipeRegister{"com.vexlo.hvx", 1, 1, std::string("channel")},
          PipeRegister{"com.vexlo.hvx", 1, 1, std::nullopt},
          PipeUnregister{"com.vexlo.hvx"},
          PipeLinkRequirements{kPeerA, 200, UINT32_MAX, 0},
          RadioHelloAnswer{true, kPeerA, std::nullopt},
          RadioHelloAnswer{false, "", std::string("taken")},
          RadioStateEvent{false, true},
          RadioErrorEvent{std::string("le.send"), "bad"},
          RadioErrorEvent{std::nullopt, "bad"},
          LeConnected{kPeerA, std::string("refused")},
          LeDisconnected{kPeerA, std::nullopt},
          LeSent{kPeerA, 3, std::string("not connected")},
          LeReceived{kPeerA, {}},
          LeAdvertiseStarted{0, std::nullopt},
          LeAdvertiseStopped{0},
          LeScanStarted{2, std::string("powered off")},
          LeScanStopped{2},
          LeDiscovered{1, {9, 9}, kPeerA},
          CentralRetrieved{9, {kPeerA}},
          CentralConnected{kPeerA},
          CentralConnectFailed{kPeerA, "refused"},
          CentralDisconnected{kPeerA, std::string("cancelled")},
          PipeRegistered{"com.vexlo.hvx", std::nullopt},
          PipeUnregistered{"com.vexlo.hvx"},
          PipeConnected{"com.vexlo.hvx", kPeerA, 4},
          PipeDisconnected{"com.vexlo.hvx", kPeerA, 4, std::string("powered off")},
          HostStateEvent{kPeerA, RadioHostState::asleep}};
}

// Frames any dictionary, including ones that no RadioMessage can express, such as a body with an
// unknown op. The body must be encodable, since the encoder's result is used unchecked.
hvx::Data radioTestFrameOf(const hvx::ValueDictionary& body) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(body));
  // Room for the length, which is filled in once the body's size is known.
  hvx::Data frame{0, 0, 0, 0};
  const uint32_t length = static_cast<uint32_t>(encoded.bytes->size());
  // The length is written most significant byte first and counts the body alone, without these
  // four bytes. A body of 300 bytes gives 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  frame.insert(frame.end(), encoded.bytes->begin(), encoded.bytes->end());
  return frame;
}

}  // namespace

TEST(RadioWireMessagesTest, EveryMessageSurvivesItsFrame) {
  // Several samples share a type, so distinct ops are collected instead of counting messages.
  std::set<std::string> ops;
  for (const RadioMessage& message : everyRadioMessage()) {
    const std::string op = radioMessageOp(message);
    ops.insert(op);
    std::optional<hvx::Data> frame = encodeRadioFrame(message);
    ASSERT_TRUE(frame) << op;
    // The reader must accept descriptors because one set of samples covers every message,
    // including those that carry one.
    RadioMessageReader reader(/*acceptsDescriptors=*/true);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<hvx::UniqueFd> descriptors;
    // Only the presence of a descriptor matters here, so the other end is closed at once. The
    // vector owns this end and closes it if it is not handed to the reader.
    descriptors.emplace_back(pair[0]);
    ::close(pair[1]);
    // The socket goes along only with a message that carries one. Any other message is appended
    // with an empty list.
    reader.append(*frame, radioMessageCarriesDescriptor(message) ? std::move(descriptors)
                                                                 : std::vector<hvx::UniqueFd>{});
    RadioMessage read;
    hvx::UniqueFd descriptor;
    std::string error;
    ASSERT_EQ(reader.next(read, descriptor, &error), RadioMessageReader::Status::message) << op << ": " << error;
    EXPECT_EQ(read.index(), message.index()) << op;
    // Comparing the encoded forms covers every encoded field, where the index above shows only
    // that the type is the same.
    EXPECT_EQ(encodeRadioMessage(read), encodeRadioMessage(message)) << op;
    EXPECT_EQ(descriptor.valid(), radioMessageCarriesDescriptor(message)) << op;
    // Nothing may be left over: the length in the frame and the bytes the reader consumed have to
    // agree.
    EXPECT_EQ(reader.bufferedBytes(), 0u) << op;
  }
  // Equal only if each alternative of the variant has a sample and no two alternatives share an
  // op.
  EXPECT_EQ(ops.size(), std::variant_size_v<RadioMessage>);
}

namespace {

// `name` becomes part of the test's name, so it must be unique in the table and made of letters
// and digits. `body` goes straight to the decoder, without a frame or a reader.
struct RadioDecodeRefusal {
  const char* name;
  hvx::ValueDictionary body;
  const char* reason;  // contained in the error
};

// GoogleTest finds this by the argument's type, so it has to stay in the type's namespace. Without
// it a failure would print the raw bytes of the case.
void PrintTo(const RadioDecodeRefusal& c, std::ostream* os) { *os << c.name; }

class RadioWireDecodeRefusalTest : public ::testing::TestWithParam<RadioDecodeRefusal> {};

}  // namespace

TEST_P(RadioWireDecodeRefusalTest, IsRefusedWithItsReason) {
  std::string error;
  // The decoder must return nothing and also fill in the error, since the next check searches that
  // text for the reason.
  EXPECT_FALSE(decodeRadioMessage(GetParam().body, &error));
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

// The length cases go one past a limit: 65537 bytes for a datagram and 4097 for advertising data.
// 1 << 32 is 4294967296, the first value that does not fit in 32 bits. PipeWithoutDescriptorUid
// has the right number, 0, but as a plain integer where a uid is required, so the decoder has to
// check the kind as well as the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadioWireDecodeRefusalTest,
    ::testing::Values(
        RadioDecodeRefusal{"NoOp", {{"peer", kPeerA}}, "no \"op\""},
        RadioDecodeRefusal{"OpNotAString", {{"op", int64_t{1}}}, "no \"op\""},
        RadioDecodeRefusal{"UnknownOp", {{"op", "le.teleport"}}, "unknown op \"le.teleport\""},
        RadioDecodeRefusal{"MissingField", {{"op", "le.send"}, {"peer", kPeerA}, {"data", hvx::Data{}}},
                           "\"sendId\" is missing"},
        RadioDecodeRefusal{"WrongKind", {{"op", "le.connect"}, {"peer", hvx::Data{1}}}, "\"peer\" is not a string"},
        RadioDecodeRefusal{"NegativeUnsigned", {{"op", "le.send"}, {"peer", kPeerA}, {"sendId", int64_t{-1}},
                                                {"data", hvx::Data{}}}, "\"sendId\" is not an unsigned"},
        RadioDecodeRefusal{"StringTooLong", {{"op", "le.connect"}, {"peer", std::string(257, 'a')}}, "too long"},
        RadioDecodeRefusal{"DatagramTooLong",
                           {{"op", "le.send"}, {"peer", kPeerA}, {"sendId", int64_t{1}},
                            {"data", hvx::Data(RadioWireLimits::kMaxDatagramLength + 1)}},
                           "holds more than 65536"},
        RadioDecodeRefusal{"AdvertisingDataTooLong",
                           {{"op", "le.advertise.start"}, {"type", int64_t{0}},
                            {"data", hvx::Data(RadioWireLimits::kMaxAdvertisingData + 1)}},
                           "holds more than 4096"},
        RadioDecodeRefusal{"RequirementAbove32Bits",
                           {{"op", "pipe.requirements"}, {"peer", kPeerA}, {"packetsPerSecond", int64_t{1} << 32},
                            {"inputBytesPerSecond", int64_t{0}}, {"outputBytesPerSecond", int64_t{0}}},
                           "unsigned 32-bit"},
        RadioDecodeRefusal{"HostStateOutOfRange", {{"op", "host.state"}, {"peer", kPeerA}, {"state", int64_t{3}}},
                           "not a host state"},
        RadioDecodeRefusal{"PipeWithoutDescriptorUid",
                           {{"op", "pipe.connected"}, {"endpoint", "e"}, {"peer", kPeerA}, {"pipeId", int64_t{1}},
                            {"descriptor", int64_t{0}}},
                           "\"descriptor\" is not uid 0"},
        RadioDecodeRefusal{"PeersNotStrings", {{"op", "le.scan.start"}, {"type", int64_t{0}},
                                               {"peers", hvx::Value(hvx::Value::Array{hvx::Value(int64_t{1})})}},
                           "\"peers\" is not a string"},
        RadioDecodeRefusal{"TooManyIdentifiers",
                           {{"op", "central.retrieve"}, {"requestId", int64_t{1}},
                            {"identifiers", hvx::Value(hvx::Value::Array(65, hvx::Value(kPeerA)))}},
                           "too many"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

namespace {

// These inputs break the stream itself, unlike the bodies above, which only fail to decode.
// Refusing them therefore needs a reader, and whether that reader accepts descriptors is part of
// the case.
struct RadioStreamRefusal {
  const char* name;
  hvx::Data bytes;
  int descriptors;          // socket descriptors appended with the bytes
  bool acceptsDescriptors;  // the reader's kind
  const char* reason;
};

void PrintTo(const RadioStreamRefusal& c, std::ostream* os) { *os << c.name; }

class RadioWireStreamRefusalTest : public ::testing::TestWithParam<RadioStreamRefusal> {};

// A frame that is valid in itself but needs a descriptor with it. The table appends it without
// one.
hvx::Data pipeConnectedFrame() { return *encodeRadioFrame(PipeConnected{"e", kPeerA, 1}); }

}  // namespace

TEST_P(RadioWireStreamRefusalTest, MakesTheStreamMalformedForGood) {
  const RadioStreamRefusal& c = GetParam();
  RadioMessageReader reader(c.acceptsDescriptors);
  std::vector<hvx::UniqueFd> descriptors;
  // Makes real sockets, so the reader has something to close. The vector owns one end of each pair
  // and the other is closed right away.
  for (int i = 0; i < c.descriptors; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    descriptors.emplace_back(pair[0]);
    ::close(pair[1]);
  }
  // Appending reports nothing. Whatever is wrong with the bytes or the descriptors shows in the
  // next call to next().
  reader.append(c.bytes, std::move(descriptors));
  RadioMessage message;
  hvx::UniqueFd descriptor;
  std::string error;
  EXPECT_EQ(reader.next(message, descriptor, &error), RadioMessageReader::Status::malformed);
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  EXPECT_EQ(reader.heldDescriptors(), 0u);  // closed, not kept
  // Nothing taken afterwards, not even a good frame.
  reader.append(*encodeRadioFrame(LeConnect{kPeerA}));
  // After a bad frame there is no dependable place where the following one starts, so the reader
  // must stay malformed instead of trying to pick up the stream again.
  EXPECT_EQ(reader.next(message, descriptor, &error), RadioMessageReader::Status::malformed);
}

// The length bytes 0, 4, 0, 1 stand for 4 * 65536 + 1 = 262145. DescriptorFromADevice sends a good
// frame to a reader that accepts no descriptors, so the socket alone is the error.
// TooManyDescriptorsWaiting appends 9 sockets and no bytes, so the limit of 8 must hold even
// before a frame arrives.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadioWireStreamRefusalTest,
    ::testing::Values(
        RadioStreamRefusal{"ZeroLength", {0, 0, 0, 0}, 0, false, "length"},
        RadioStreamRefusal{"LengthAboveTheLimit", {0, 4, 0, 1}, 0, false, "length"},
        RadioStreamRefusal{"BodyNotAPropertyList", {0, 0, 0, 3, 'a', 'b', 'c'}, 0, false, "not a property list"},
        RadioStreamRefusal{"BodyNotADictionary",
                           [] {
                             // An empty array is a valid property list, so this body gets past the
                             // parser and is refused only for its top-level kind.
                             hvx::PlistEncodeResult array = hvx::BinaryPlistWriter::encode(hvx::Value(hvx::Value::Array{}));
                             // The encoded empty array is far shorter than 256 bytes, so the last
                             // length byte is enough.
                             hvx::Data frame{0, 0, 0, static_cast<uint8_t>(array.bytes->size())};
                             frame.insert(frame.end(), array.bytes->begin(), array.bytes->end());
                             return frame;
                           }(),
                           0, false, "not a dictionary"},
        RadioStreamRefusal{"DescriptorFromADevice", *encodeRadioFrame(LeConnect{kPeerA}), 1, false,
                           "a descriptor came where none may"},
        RadioStreamRefusal{"PipeWithoutItsDescriptor", pipeConnectedFrame(), 0, true, "did not come"},
        RadioStreamRefusal{"TooManyDescriptorsWaiting", {}, 9, true, "more than 8 descriptors"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The opposite of a malformed stream: the frame's length is good and only its content is unknown,
// so the reader can drop that frame and go on at the next.
TEST(RadioWireReaderTest, AnUndecodableDictionaryIsAnsweredAndTheStreamReadOn) {
  RadioMessageReader reader(false);
  // Built by hand because encodeRadioFrame takes only messages that exist. The good frame is
  // joined on directly, so any miscount in skipping the first would spoil the second.
  hvx::Data bytes = radioTestFrameOf({{"op", "le.teleport"}, {"peer", kPeerA}});
  hvx::Data good = *encodeRadioFrame(LeConnect{kPeerA});
  bytes.insert(bytes.end(), good.begin(), good.end());
  // Byte by byte: frames split across reads.
  for (uint8_t byte : bytes) reader.append(std::span<const uint8_t>(&byte, 1));
  RadioMessage message;
  hvx::UniqueFd descriptor;
  std::string error;
  std::string op;
  EXPECT_EQ(reader.next(message, descriptor, &error, &op), RadioMessageReader::Status::undecodable);
  // The op is handed out even though the message did not decode, so an answer can name what was
  // refused.
  EXPECT_EQ(op, "le.teleport");
  ASSERT_EQ(reader.next(message, descriptor, &error, &op), RadioMessageReader::Status::message);
  EXPECT_EQ(std::get<LeConnect>(message).peer, kPeerA);
  // Both frames are used up, and an empty buffer is reported as needing more, not as an error.
  EXPECT_EQ(reader.next(message, descriptor, &error, &op), RadioMessageReader::Status::needMore);
}

TEST(RadioWireSocketTest, ADescriptorRidesWithItsOwnFrameBetweenOthers) {
  int pair[2];
  // Non-blocking, so a flush or read that cannot go on returns a status instead of hanging the
  // test.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  hvx::UniqueFd sender(pair[0]);
  hvx::UniqueFd receiver(pair[1]);
  int carried[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, carried), 0);
  // The end that stays here. It later proves that what arrived is the very socket that was sent,
  // not just some valid descriptor.
  hvx::UniqueFd kept(carried[1]);

  RadioSendQueue queue;
  ASSERT_TRUE(queue.push(*encodeRadioFrame(LeConnect{kPeerA})));
  // The queue takes ownership of carried[0]. The frames before and after carry nothing, so a
  // descriptor attached to the wrong frame would show up.
  ASSERT_TRUE(queue.push(*encodeRadioFrame(PipeConnected{"e", kPeerA, 7}), hvx::UniqueFd(carried[0])));
  ASSERT_TRUE(queue.push(*encodeRadioFrame(LeDisconnect{kPeerA})));
  ASSERT_EQ(queue.flush(sender.get()), RadioSendQueue::Flush::done);
  EXPECT_TRUE(queue.empty());

  RadioMessageReader reader(true);
  std::vector<RadioMessage> messages;
  hvx::UniqueFd pipeEnd;
  std::vector<uint8_t> buffer(4096);
  // A stream does not keep frame boundaries, so the three frames may come in one read or several.
  // The limit of 10 ends the loop if they never become complete.
  for (int reads = 0; reads < 10 && messages.size() < 3; ++reads) {
    RadioSocketRead read = readRadioSocket(receiver.get(), buffer);
    // Everything was flushed before the loop, so while messages are still missing there must be
    // bytes to read.
    ASSERT_EQ(read.status, RadioSocketRead::Status::bytes);
    // Bytes and descriptors of one read go in together, which lets the reader match a descriptor
    // to its frame.
    reader.append(std::span<const uint8_t>(buffer.data(), read.count), std::move(read.descriptors));
    RadioMessage message;
    hvx::UniqueFd descriptor;
    // One read can complete several messages, so the reader is drained before the socket is read
    // again.
    while (reader.next(message, descriptor) == RadioMessageReader::Status::message) {
      // Moved only when one came with this message. An unconditional move would let the last frame
      // overwrite the descriptor with an empty one.
      if (descriptor) pipeEnd = std::move(descriptor);
      messages.push_back(std::move(message));
    }
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<LeConnect>(messages[0]));
  EXPECT_EQ(std::get<PipeConnected>(messages[1]).pipeId, 7u);
  EXPECT_TRUE(std::holds_alternative<LeDisconnect>(messages[2]));
  ASSERT_TRUE(pipeEnd);
  EXPECT_EQ(reader.heldDescriptors(), 0u);
  // The descriptor is the socket that was sent: bytes written to it reach the kept end.
  ASSERT_EQ(::write(pipeEnd.get(), "hi", 2), 2);
  char got[2];
  ASSERT_EQ(::read(kept.get(), got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
}

// The bound counts all queued bytes and is inclusive: 60 + 41 = 101 is refused, 60 + 40 = 100 is
// accepted. A refused frame leaves the queue unchanged, so it still holds 60 and can take a
// smaller frame.
TEST(RadioWireSocketTest, TheQueueRefusesAFrameAboveItsBound) {
  RadioSendQueue queue(100);
  EXPECT_TRUE(queue.push(hvx::Data(60, 1)));
  EXPECT_FALSE(queue.push(hvx::Data(41, 1)));
  EXPECT_EQ(queue.queuedBytes(), 60u);
  EXPECT_TRUE(queue.push(hvx::Data(40, 1)));
}

// Lower case is the only deviation that gets corrected. Missing hyphens, a wrong digit, a wrong
// length and a trailing space all give nullopt, so input is neither trimmed nor completed.
TEST(RadioWireIdentifierTest, CanonicalFormIsUpperCaseOfAUuidOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"0f6c1d2e-3a4b-4c5d-8e9f-00112233aa01", kPeerA},
      {kPeerA, kPeerA},
      {"0F6C1D2E3A4B4C5D8E9F00112233AA01", std::nullopt},     // no hyphens
      {"0F6C1D2E-3A4B-4C5D-8E9F-00112233AA0G", std::nullopt},  // not hexadecimal
      {"0F6C1D2E-3A4B-4C5D-8E9F-00112233AA0", std::nullopt},   // short
      {"0F6C1D2E-3A4B-4C5D-8E9F-00112233AA01 ", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, canonical] : cases) EXPECT_EQ(canonicalRadioIdentifier(text), canonical) << text;
}
