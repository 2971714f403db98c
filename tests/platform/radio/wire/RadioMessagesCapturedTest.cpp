// The radio device protocol's bytes as hvx-radiod and the daemons already speak them: each
// message's frame byte for byte (keys, their order, integer kinds), whole decodes of the odd
// dictionaries a peer may send, and the exact reason of each refusal. A change to the codec that
// alters any of these breaks the other side.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/radio/wire/RadioMessages.h"
#include "platform/value/Uid.h"

namespace {

using namespace platform::radio;

// Goes into most messages of the encoding table, while the expected frames there are fixed
// literals that aren't built from this constant. Changing one letter of it, even only its case,
// would therefore break every frame made from a message that holds it. Most decode cases use a
// short peer such as "p" instead, because they compare one fresh encoding with another and no
// literal depends on the text.
const std::string kCapturedPeer = "0F6C1D2E-3A4B-4C5D-8E9F-00112233AA01";

// Writes each byte as two lowercase digits, high half first, with no separator or prefix, so the
// text is exactly twice as long as the data. The bytes {0xA5, 0x00} become "a500": 0xA5 >> 4 is
// 10, which picks 'a', and 0xA5 & 0xF is 5; the zero byte still gives both its digits. Empty data
// gives an empty string.
std::string capturedHex(const hvx::Data& bytes) {
  // The digits have to stay lowercase, because the expected frames are compared as plain text and
  // a capital would count as a difference. Both indexes below lie between 0 and 15, so the
  // terminating null of the literal is never picked.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The element is taken as an unsigned byte on purpose: with a signed type, a value such as 0xFF
  // would be negative, and shifting it right would give a negative index into kDigits.
  for (uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// Folds both outcomes of encoding into one string, so that a message the encoder refuses can stand
// in the same table as those it accepts and be checked by the same comparison. "refused: " holds
// characters that are no hexadecimal digits, so a refusal can't be taken for a frame. When a
// message that ought to encode is refused, the failed comparison prints the encoder's reason in
// place of the frame. The decode test uses this function too, on both the decoded and the expected
// message.
std::string capturedFrameHex(const RadioMessage& message) {
  std::string error;
  std::optional<hvx::Data> frame = encodeRadioFrame(message, &error);
  return frame ? capturedHex(*frame) : "refused: " + error;
}

// One empty fixture serves the three kinds of case. Each instantiation is a class of its own with
// its own parameter type, so the three suites stay separate and GetParam() returns the right
// struct in each. TEST_P builds identifiers out of the suite name it is given, and a name with
// angle brackets can't serve for that, which is why every instantiation gets a plain alias next to
// its case struct.
template <class Case>
class RadioWireCapturedTest : public ::testing::TestWithParam<Case> {};

// Builds the array value for a "peers" key from bare literals, keeping their order.
// capturedStrings({"a", "b"}) gives an array of two values, which the scan start case expects back
// as the peers {"a", "b"}. The finished array is moved into the value that is returned, so the
// elements aren't copied again.
hvx::Value capturedStrings(std::initializer_list<const char*> items) {
  hvx::Value::Array array;
  // Every element has to end up as a string value: the decoder doesn't convert elements of another
  // kind, and refuses an array holding a boolean, as the IdentifierNotAString case shows for
  // "identifiers".
  for (const char* item : items) array.emplace_back(item);
  return hvx::Value(std::move(array));
}

// ---- encodings ----

struct CapturedEncoding {
  // Becomes the last part of the test's full name, as in
  // Cases/RadioWireCapturedEncodingTest.FrameIsByteForByteAsBefore/Hello, through the lambda at
  // the end of the table. GoogleTest therefore needs it to be unique within the table, not empty,
  // and made of letters, digits and underscores only.
  const char* name;
  // Held as the variant, so one table can mix all the message types; each row's braces name the
  // concrete type, and that choice is what the direction and descriptor checks in the test look
  // at.
  RadioMessage message;
  // The direction expected of the message type. Requests a device makes are true, while answers
  // and events coming back to it are false: LeSend is true and LeSent false, CentralRetrieve true
  // and CentralRetrieved false. A new message type needs the value that matches its sender, since
  // the test compares it with radioMessageFromDevice.
  bool fromDevice;
  // For a message that can't be encoded this holds "refused: " and the encoder's whole reason
  // instead, as in BodyAboveTheLimit. Long frames are split over several literals that the
  // language joins into one, so no comma may slip in between the pieces.
  const char* frame;  // hexadecimal
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as the struct. Without it, a failing case would be printed as the raw bytes of
// the struct, pointers included, which tells a reader nothing and can differ from run to run.
void PrintTo(const CapturedEncoding& c, std::ostream* os) { *os << c.name; }
using RadioWireCapturedEncodingTest = RadioWireCapturedTest<CapturedEncoding>;

}  // namespace

// Runs once per row of the table below and pins three things about a message: its encoded form,
// which side sends it, and whether a descriptor travels with it. All three are EXPECT checks, so a
// row whose bytes have changed still reports whether its direction and descriptor answers hold.
TEST_P(RadioWireCapturedEncodingTest, FrameIsByteForByteAsBefore) {
  // A reference rather than a copy, as rows can be large: BodyAboveTheLimit carries kMaxBodyLength
  // bytes of data. GoogleTest keeps the parameter alive while the test body runs.
  const CapturedEncoding& c = GetParam();
  // Any difference counts here, also one that a decoder would read the same way, such as keys
  // written in another order or a number stored in another width. That is stricter than the decode
  // test below, which encodes both sides with the current codec and so wouldn't notice a change in
  // the format itself.
  EXPECT_EQ(capturedFrameHex(c.message), c.frame);
  // Asked of the message, not of its frame, so it has an answer for the row whose encoding is
  // refused as well: BodyAboveTheLimit is an LeSend and still counts as sent by the device.
  EXPECT_EQ(radioMessageFromDevice(c.message), c.fromDevice);
  // The expected answer comes from the type, so the table needs no column for it: PipeConnected
  // must say true and every other type false. PipeDisconnected also names a pipeId and yet must
  // say false. A further message that carries a descriptor would need this line changed along with
  // the codec.
  EXPECT_EQ(radioMessageCarriesDescriptor(c.message), std::holds_alternative<PipeConnected>(c.message));
}

// Rows with an optional field mostly come in pairs, with and without it, such as LeConnected with
// and without an error. Numbers sit at their edges: UINT64_MAX and 7 as a sendId, -7 as an
// advertising type, UINT32_MAX and 0 as requirements. CentralRetrieve carries "not-a-uuid" because
// the encoder takes identifiers as they are. In the last row the data alone is kMaxBodyLength
// long, so the op, peer and sendId beside it push the body over the limit, to 262277 bytes; the
// reason speaks of the whole body, not of the "data" field.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadioWireCapturedEncodingTest,
    ::testing::Values(
        CapturedEncoding{"Hello", RadioHello{kCapturedPeer}, true,
                         "0000006d62706c6973743030d201030204526f705568656c6c6f5a6964656e7469666965725f102430463643"
                         "314432452d334134422d344335442d384539462d303031313232333341413031080d10162100000000000001"
                         "01000000000000000500000000000000000000000000000048"},
        CapturedEncoding{"LeConnect", LeConnect{kCapturedPeer}, true,
                         "0000006c62706c6973743030d201030204526f705a6c652e636f6e6e65637454706565725f10243046364331"
                         "4432452d334134422d344335442d384539462d303031313232333341413031080d101b200000000000000101"
                         "000000000000000500000000000000000000000000000047"},
        CapturedEncoding{"LeDisconnect", LeDisconnect{kCapturedPeer}, true,
                         "0000006f62706c6973743030d201030204526f705d6c652e646973636f6e6e65637454706565725f10243046"
                         "3643314432452d334134422d344335442d384539462d303031313232333341413031080d101e230000000000"
                         "00010100000000000000050000000000000000000000000000004a"},
        CapturedEncoding{"LeSend", LeSend{kCapturedPeer, UINT64_MAX, {0xA5, 0x00}}, true,
                         "0000009162706c6973743030d40103050702040608526f70576c652e73656e6454706565725f102430463643"
                         "314432452d334134422d344335442d384539462d3030313132323333414130315673656e6449641400000000"
                         "00000000ffffffffffffffff546461746142a5000811141c21484f6065000000000000010100000000000000"
                         "0900000000000000000000000000000068"},
        CapturedEncoding{"LeSendSmallId", LeSend{kCapturedPeer, 7, {}}, true,
                         "0000008062706c6973743030d40103050702040608526f70576c652e73656e6454706565725f102430463643"
                         "314432452d334134422d344335442d384539462d3030313132323333414130315673656e6449641007546461"
                         "7461400811141c21484f51560000000000000101000000000000000900000000000000000000000000000057"},
        CapturedEncoding{"LeAdvertiseStart", LeAdvertiseStart{-7, {1, 2}}, true,
                         "0000006462706c6973743030d3010305020406526f705f10126c652e6164766572746973652e737461727454"
                         "7479706513fffffffffffffff95464617461420102080f12272c353a00000000000001010000000000000007"
                         "0000000000000000000000000000003d"},
        CapturedEncoding{"LeAdvertiseStop", LeAdvertiseStop{2}, true,
                         "0000005062706c6973743030d201030204526f705f10116c652e6164766572746973652e73746f7054747970"
                         "651002080d102429000000000000010100000000000000050000000000000000000000000000002b"},
        CapturedEncoding{"LeScanStartFull", LeScanStart{1, {3}, hvx::Data{0xFF}, {kCapturedPeer, "x"}, true, true},
                         true,
                         "000000b962706c6973743030d701030507090d0f020406080a0e10526f705d6c652e7363616e2e7374617274"
                         "5474797065100154646174614103546d61736b41ff557065657273a20b0c5f102430463643314432452d3341"
                         "34422d344335442d384539462d30303131323233334141303151785b626f6f737465645363616e095a647570"
                         "6c6963617465730908171a282d2f34363b3d43466d6f7b7c8700000000000001010000000000000011000000"
                         "00000000000000000000000088"},
        CapturedEncoding{"LeScanStartBare", LeScanStart{1, {}, std::nullopt, {}, false, false}, true,
                         "0000008062706c6973743030d601030507090b020406080a0c526f705d6c652e7363616e2e73746172745474"
                         "7970651001546461746140557065657273a05b626f6f737465645363616e085a6475706c6963617465730808"
                         "1518262b2d3233393a4647520000000000000101000000000000000d00000000000000000000000000000053"},
        CapturedEncoding{"LeScanStop", LeScanStop{1}, true,
                         "0000004962706c6973743030d201030204526f705c6c652e7363616e2e73746f7054747970651001080d101d"
                         "220000000000000101000000000000000500000000000000000000000000000024"},
        CapturedEncoding{"CentralRetrieve", CentralRetrieve{9, {kCapturedPeer, "not-a-uuid"}}, true,
                         "0000009b62706c6973743030d3010305020406526f705f101063656e7472616c2e7265747269657665597265"
                         "7175657374496410095b6964656e74696669657273a207085f102430463643314432452d334134422d344335"
                         "442d384539462d3030313132323333414130315a6e6f742d612d75756964080f12252f313d40670000000000"
                         "000101000000000000000900000000000000000000000000000072"},
        CapturedEncoding{"CentralRetrieveNone", CentralRetrieve{0, {}}, true,
                         "0000006562706c6973743030d3010305020406526f705f101063656e7472616c2e7265747269657665597265"
                         "7175657374496410005b6964656e74696669657273a0080f12252f313d000000000000010100000000000000"
                         "070000000000000000000000000000003e"},
        CapturedEncoding{"CentralConnect", CentralConnect{kCapturedPeer}, true,
                         "0000007962706c6973743030d201030204526f705f100f63656e7472616c2e636f6e6e6563745a7065726970"
                         "686572616c5f102430463643314432452d334134422d344335442d384539462d303031313232333341413031"
                         "080d10222d0000000000000101000000000000000500000000000000000000000000000054"},
        CapturedEncoding{"CentralCancel", CentralCancel{kCapturedPeer}, true,
                         "0000007662706c6973743030d201030204526f705e63656e7472616c2e63616e63656c5a7065726970686572"
                         "616c5f102430463643314432452d334134422d344335442d384539462d303031313232333341413031080d10"
                         "1f2a0000000000000101000000000000000500000000000000000000000000000051"},
        CapturedEncoding{"PipeRegisterWithTransport", PipeRegister{"com.vexlo.hvx", 1, -2, std::string("channel")},
                         true,
                         "0000009962706c6973743030d50103050709020406080a526f705d706970652e726567697374657258656e64"
                         "706f696e745d636f6d2e7665786c6f2e6876785c656e64706f696e74547970651001587072696f7269747913"
                         "fffffffffffffffe597472616e73706f7274576368616e6e656c081316242d3b484a535c6600000000000001"
                         "01000000000000000b0000000000000000000000000000006e"},
        CapturedEncoding{"PipeRegisterWithoutTransport", PipeRegister{"com.vexlo.hvx", 1, 1, std::nullopt}, true,
                         "0000007c62706c6973743030d40103050702040608526f705d706970652e726567697374657258656e64706f"
                         "696e745d636f6d2e7665786c6f2e6876785c656e64706f696e74547970651001587072696f72697479100108"
                         "1114222b394648510000000000000101000000000000000900000000000000000000000000000053"},
        CapturedEncoding{"PipeUnregister", PipeUnregister{"com.vexlo.hvx"}, true,
                         "0000005e62706c6973743030d201030204526f705f100f706970652e756e726567697374657258656e64706f"
                         "696e745d636f6d2e7665786c6f2e687678080d10222b00000000000001010000000000000005000000000000"
                         "00000000000000000039"},
        CapturedEncoding{"PipeLinkRequirements", PipeLinkRequirements{kCapturedPeer, 200, UINT32_MAX, 0}, true,
                         "000000ca62706c6973743030d50103050709020406080a526f705f1011706970652e726571756972656d656e"
                         "747354706565725f102430463643314432452d334134422d344335442d384539462d30303131323233334141"
                         "30315f10107061636b6574735065725365636f6e6410c85f1013696e70757442797465735065725365636f6e"
                         "6412ffffffff5f10146f757470757442797465735065725365636f6e6410000813162a2f56696b81869d0000"
                         "000000000101000000000000000b0000000000000000000000000000009f"},
        CapturedEncoding{"HelloAnswerAccepted", RadioHelloAnswer{true, kCapturedPeer, std::nullopt}, false,
                         "0000008262706c6973743030d3010305020406526f705c68656c6c6f2e616e73776572586163636570746564"
                         "095a6964656e7469666965725f102430463643314432452d334134422d344335442d384539462d3030313132"
                         "32333341413031080f121f282934000000000000010100000000000000070000000000000000000000000000"
                         "005b"},
        CapturedEncoding{"HelloAnswerRefused", RadioHelloAnswer{false, "", std::string("taken")}, false,
                         "0000006c62706c6973743030d40103050702040608526f705c68656c6c6f2e616e7377657258616363657074"
                         "6564085a6964656e74696669657250556572726f725574616b656e081114212a2b36373d0000000000000101"
                         "000000000000000900000000000000000000000000000043"},
        CapturedEncoding{"RadioState", RadioStateEvent{false, true}, false,
                         "0000005262706c6973743030d3010305020406526f705b726164696f2e7374617465526c650857636c617373"
                         "696309080f121e21222a000000000000010100000000000000070000000000000000000000000000002b"},
        CapturedEncoding{"ErrorWithRequestOp", RadioErrorEvent{std::string("le.send"), "bad"}, false,
                         "0000005462706c6973743030d3010302020405526f70556572726f7259726571756573744f70576c652e7365"
                         "6e6453626164080f1218222a000000000000010100000000000000060000000000000000000000000000002e"},
        CapturedEncoding{"ErrorWithoutRequestOp", RadioErrorEvent{std::nullopt, "bad"}, false,
                         "0000003e62706c6973743030d201020203526f70556572726f7253626164080d101600000000000001010000"
                         "0000000000040000000000000000000000000000001a"},
        CapturedEncoding{"LeConnectedWithError", LeConnected{kCapturedPeer, std::string("refused")}, false,
                         "0000008062706c6973743030d3010305020406526f705c6c652e636f6e6e656374656454706565725f102430"
                         "463643314432452d334134422d344335442d384539462d303031313232333341413031556572726f72577265"
                         "6675736564080f121f244b510000000000000101000000000000000700000000000000000000000000000059"},
        CapturedEncoding{"LeConnected", LeConnected{kCapturedPeer, std::nullopt}, false,
                         "0000006e62706c6973743030d201030204526f705c6c652e636f6e6e656374656454706565725f1024304636"
                         "43314432452d334134422d344335442d384539462d303031313232333341413031080d101d22000000000000"
                         "0101000000000000000500000000000000000000000000000049"},
        CapturedEncoding{"LeDisconnected", LeDisconnected{kCapturedPeer, std::nullopt}, false,
                         "0000007362706c6973743030d201030204526f705f100f6c652e646973636f6e6e656374656454706565725f"
                         "102430463643314432452d334134422d344335442d384539462d303031313232333341413031080d10222700"
                         "0000000000010100000000000000050000000000000000000000000000004e"},
        CapturedEncoding{"LeDisconnectedWithReason", LeDisconnected{kCapturedPeer, std::string("gone")}, false,
                         "0000008362706c6973743030d3010305020406526f705f100f6c652e646973636f6e6e656374656454706565"
                         "725f102430463643314432452d334134422d344335442d384539462d30303131323233334141303156726561"
                         "736f6e54676f6e65080f12242950570000000000000101000000000000000700000000000000000000000000"
                         "00005c"},
        CapturedEncoding{"LeSent", LeSent{kCapturedPeer, 3, std::string("not connected")}, false,
                         "0000008e62706c6973743030d40103050702040608526f70576c652e73656e7454706565725f102430463643"
                         "314432452d334134422d344335442d384539462d3030313132323333414130315673656e6449641003556572"
                         "726f725d6e6f7420636f6e6e65637465640811141c21484f5157000000000000010100000000000000090000"
                         "0000000000000000000000000065"},
        CapturedEncoding{"LeReceived", LeReceived{kCapturedPeer, {1, 2, 3}}, false,
                         "0000007a62706c6973743030d3010305020406526f705b6c652e726563656976656454706565725f10243046"
                         "3643314432452d334134422d344335442d384539462d30303131323233334141303154646174614301020308"
                         "0f121e234a4f0000000000000101000000000000000700000000000000000000000000000053"},
        CapturedEncoding{"LeAdvertiseStarted", LeAdvertiseStarted{0, std::nullopt}, false,
                         "0000005362706c6973743030d201030204526f705f10146c652e6164766572746973652e7374617274656454"
                         "747970651000080d10272c000000000000010100000000000000050000000000000000000000000000002e"},
        CapturedEncoding{"LeAdvertiseStopped", LeAdvertiseStopped{0}, false,
                         "0000005362706c6973743030d201030204526f705f10146c652e6164766572746973652e73746f7070656454"
                         "747970651000080d10272c000000000000010100000000000000050000000000000000000000000000002e"},
        CapturedEncoding{"LeScanStarted", LeScanStarted{2, std::string("powered off")}, false,
                         "0000006462706c6973743030d3010305020406526f705f100f6c652e7363616e2e7374617274656454747970"
                         "651002556572726f725b706f7765726564206f6666080f1224292b3100000000000001010000000000000007"
                         "0000000000000000000000000000003d"},
        CapturedEncoding{"LeScanStopped", LeScanStopped{2}, false,
                         "0000004e62706c6973743030d201030204526f705f100f6c652e7363616e2e73746f70706564547479706510"
                         "02080d1022270000000000000101000000000000000500000000000000000000000000000029"},
        CapturedEncoding{"LeDiscovered", LeDiscovered{1, {9, 9}, kCapturedPeer}, false,
                         "0000008662706c6973743030d40103050702040608526f705d6c652e646973636f7665726564547479706510"
                         "01546461746142090954706565725f102430463643314432452d334134422d344335442d384539462d303031"
                         "3132323333414130310811142227292e31360000000000000101000000000000000900000000000000000000"
                         "00000000005d"},
        CapturedEncoding{"CentralRetrieved", CentralRetrieved{9, {kCapturedPeer}}, false,
                         "0000008f62706c6973743030d3010305020406526f705f101163656e7472616c2e7265747269657665645972"
                         "657175657374496410095b6964656e74696669657273a1075f102430463643314432452d334134422d344335"
                         "442d384539462d303031313232333341413031080f122630323e400000000000000101000000000000000800"
                         "000000000000000000000000000067"},
        CapturedEncoding{"CentralConnected", CentralConnected{kCapturedPeer}, false,
                         "0000007b62706c6973743030d201030204526f705f101163656e7472616c2e636f6e6e65637465645a706572"
                         "6970686572616c5f102430463643314432452d334134422d344335442d384539462d30303131323233334141"
                         "3031080d10242f0000000000000101000000000000000500000000000000000000000000000056"},
        CapturedEncoding{"CentralConnectFailed", CentralConnectFailed{kCapturedPeer, "refused"}, false,
                         "0000009162706c6973743030d3010305020406526f705f101563656e7472616c2e636f6e6e6563744661696c"
                         "65645a7065726970686572616c5f102430463643314432452d334134422d344335442d384539462d30303131"
                         "3232333341413031556572726f725772656675736564080f122a355c62000000000000010100000000000000"
                         "070000000000000000000000000000006a"},
        CapturedEncoding{"CentralDisconnected", CentralDisconnected{kCapturedPeer, std::string("cancelled")}, false,
                         "0000009362706c6973743030d3010305020406526f705f101463656e7472616c2e646973636f6e6e65637465"
                         "645a7065726970686572616c5f102430463643314432452d334134422d344335442d384539462d3030313132"
                         "3233334141303156726561736f6e5963616e63656c6c6564080f1229345b6200000000000001010000000000"
                         "0000070000000000000000000000000000006c"},
        CapturedEncoding{"PipeRegistered", PipeRegistered{"com.vexlo.hvx", std::nullopt}, false,
                         "0000005e62706c6973743030d201030204526f705f100f706970652e7265676973746572656458656e64706f"
                         "696e745d636f6d2e7665786c6f2e687678080d10222b00000000000001010000000000000005000000000000"
                         "00000000000000000039"},
        CapturedEncoding{"PipeRegisteredWithError", PipeRegistered{"com.vexlo.hvx", std::string("taken")}, false,
                         "0000006e62706c6973743030d3010305020406526f705f100f706970652e7265676973746572656458656e64"
                         "706f696e745d636f6d2e7665786c6f2e687678556572726f725574616b656e080f12242d3b41000000000000"
                         "0101000000000000000700000000000000000000000000000047"},
        CapturedEncoding{"PipeUnregistered", PipeUnregistered{"com.vexlo.hvx"}, false,
                         "0000006062706c6973743030d201030204526f705f1011706970652e756e7265676973746572656458656e64"
                         "706f696e745d636f6d2e7665786c6f2e687678080d10242d0000000000000101000000000000000500000000"
                         "00000000000000000000003b"},
        CapturedEncoding{"PipeConnected", PipeConnected{"com.vexlo.hvx", kCapturedPeer, 4}, false,
                         "000000a962706c6973743030d50103050709020406080a526f705e706970652e636f6e6e656374656458656e"
                         "64706f696e745d636f6d2e7665786c6f2e68767854706565725f102430463643314432452d334134422d3443"
                         "35442d384539462d3030313132323333414130315670697065496410045a64657363726970746f7280000813"
                         "16252e3c41686f717c0000000000000101000000000000000b0000000000000000000000000000007e"},
        CapturedEncoding{"PipeDisconnected", PipeDisconnected{"com.vexlo.hvx", kCapturedPeer, 4, std::string("off")},
                         false,
                         "000000ac62706c6973743030d50103050709020406080a526f705f1011706970652e646973636f6e6e656374"
                         "656458656e64706f696e745d636f6d2e7665786c6f2e68767854706565725f102430463643314432452d3341"
                         "34422d344335442d384539462d30303131323233334141303156706970654964100456726561736f6e536f66"
                         "660813162a3341466d74767d0000000000000101000000000000000b00000000000000000000000000000081"},
        CapturedEncoding{"HostStateAsleep", HostStateEvent{kCapturedPeer, RadioHostState::asleep}, false,
                         "0000007862706c6973743030d3010305020406526f705a686f73742e737461746554706565725f1024304636"
                         "43314432452d334134422d344335442d384539462d3030313132323333414130315573746174651001080f12"
                         "1d22494f0000000000000101000000000000000700000000000000000000000000000051"},
        CapturedEncoding{"HostStateUnknown", HostStateEvent{kCapturedPeer, RadioHostState::unknown}, false,
                         "0000007862706c6973743030d3010305020406526f705a686f73742e737461746554706565725f1024304636"
                         "43314432452d334134422d344335442d384539462d3030313132323333414130315573746174651000080f12"
                         "1d22494f0000000000000101000000000000000700000000000000000000000000000051"},
        CapturedEncoding{"BodyAboveTheLimit",
                         LeSend{kCapturedPeer, 1, hvx::Data(RadioWireLimits::kMaxBodyLength, 0)}, true,
                         "refused: a frame body of 262277 bytes is above the limit"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- decodes ----

namespace {

// Starts from a dictionary instead of frame bytes, so a row can hold what the encoder wouldn't
// write itself: keys in another order, unknown keys, or optional keys left out. Splitting a frame
// and parsing its bytes play no part in these cases.
struct CapturedDecode {
  const char* name;
  // The integer kind is spelled out in each value, because a peer may send either one.
  // RequirementsAtTheir32BitLimit mixes them in a single message, with int64_t{0} for one rate and
  // uint64_t{1} for the next, and both are read. UINT64_MAX as a sendId fits only the unsigned
  // kind.
  hvx::ValueDictionary body;
  // Must itself be a message the encoder accepts, as the test turns it into a frame as well. Even
  // the largest row, a datagram of 65536 bytes, has to fit in one frame for that reason.
  RadioMessage expected;  // compared by its frame, which the encodings above pin
};

void PrintTo(const CapturedDecode& c, std::ostream* os) { *os << c.name; }
using RadioWireCapturedDecodeTest = RadioWireCapturedTest<CapturedDecode>;

}  // namespace

// Decodes the row's dictionary and compares the result with the expected message in two steps,
// first the type and then the content. No equality operator on the message types is needed for
// this, because the content is compared through the encoder.
TEST_P(RadioWireCapturedDecodeTest, ReadsTheWholeMessageAsBefore) {
  const CapturedDecode& c = GetParam();
  std::string error;
  std::optional<RadioMessage> decoded = decodeRadioMessage(c.body, &error);
  // An ASSERT, since the lines below dereference the optional: after a refusal the test has to
  // stop here. The decoder's reason is printed with the failure, which shows the field it stumbled
  // on.
  ASSERT_TRUE(decoded) << error;
  // Compares which alternative of the variant was chosen. A wrong type would make the frames
  // differ too, but this line says so directly instead of leaving two long hexadecimal strings to
  // be compared by eye.
  EXPECT_EQ(decoded->index(), c.expected.index());
  // Encoding both sides removes differences that don't matter. The first row gives data, zz,
  // sendId, peer and op in that order; the decoder drops zz and fills an LeSend, and its frame
  // then equals that of LeSend{kCapturedPeer, 5, {1}}, because the encoder sets the order of the
  // keys.
  EXPECT_EQ(capturedFrameHex(*decoded), capturedFrameHex(c.expected));
}

// The limits here are inclusive: 256 characters in a string, 4096 bytes of advertising data, 65536
// bytes in a datagram and 64 identifiers all pass, and the refusals below take each one step
// further. A scan start with only a type gets empty data, no mask, no peers and both flags false.
// Empty isn't absent: an "error" of "" satisfies the required key. PipeConnected has no field for
// its "descriptor", which is checked and then dropped. The hello identifier "lower-case" comes
// back unchanged, neither checked as a UUID nor put in capitals.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadioWireCapturedDecodeTest,
    ::testing::Values(
        CapturedDecode{"KeysInAnotherOrderAndUnknownKeys",
                       {{"data", hvx::Data{1}}, {"zz", int64_t{1}}, {"sendId", int64_t{5}}, {"peer", kCapturedPeer},
                        {"op", "le.send"}},
                       LeSend{kCapturedPeer, 5, {1}}},
        CapturedDecode{"ScanStartWithTypeOnly", {{"op", "le.scan.start"}, {"type", int64_t{-3}}},
                       LeScanStart{-3, {}, std::nullopt, {}, false, false}},
        CapturedDecode{"ScanStartWithEverything",
                       {{"op", "le.scan.start"},
                        {"type", int64_t{1}},
                        {"data", hvx::Data{3}},
                        {"mask", hvx::Data{}},
                        {"peers", capturedStrings({"a", "b"})},
                        {"boostedScan", true},
                        {"duplicates", false}},
                       LeScanStart{1, {3}, hvx::Data{}, {"a", "b"}, true, false}},
        CapturedDecode{"OptionalTextAbsent", {{"op", "pipe.register"}, {"endpoint", "e"}, {"endpointType", int64_t{1}},
                                              {"priority", int64_t{2}}},
                       PipeRegister{"e", 1, 2, std::nullopt}},
        CapturedDecode{"ErrorReadsRequestOpNotOp",
                       {{"op", "error"}, {"requestOp", "le.send"}, {"error", "bad"}},
                       RadioErrorEvent{std::string("le.send"), "bad"}},
        CapturedDecode{"ErrorWithoutRequestOp", {{"op", "error"}, {"error", ""}}, RadioErrorEvent{std::nullopt, ""}},
        CapturedDecode{"UnsignedAboveSigned", {{"op", "le.sent"}, {"peer", "p"}, {"sendId", UINT64_MAX}},
                       LeSent{"p", UINT64_MAX, std::nullopt}},
        CapturedDecode{"RequirementsAtTheir32BitLimit",
                       {{"op", "pipe.requirements"}, {"peer", "p"}, {"packetsPerSecond", int64_t{UINT32_MAX}},
                        {"inputBytesPerSecond", int64_t{0}}, {"outputBytesPerSecond", uint64_t{1}}},
                       PipeLinkRequirements{"p", UINT32_MAX, 0, 1}},
        CapturedDecode{"HostStateZero", {{"op", "host.state"}, {"peer", "p"}, {"state", int64_t{0}}},
                       HostStateEvent{"p", RadioHostState::unknown}},
        CapturedDecode{"HostStateTwo", {{"op", "host.state"}, {"peer", "p"}, {"state", int64_t{2}}},
                       HostStateEvent{"p", RadioHostState::awake}},
        CapturedDecode{"StringAtItsLimit", {{"op", "le.connect"}, {"peer", std::string(256, 'a')}},
                       LeConnect{std::string(256, 'a')}},
        CapturedDecode{"AdvertisingDataAtItsLimit",
                       {{"op", "le.discovered"}, {"type", int64_t{0}}, {"data", hvx::Data(4096, 7)}, {"peer", "p"}},
                       LeDiscovered{0, hvx::Data(4096, 7), "p"}},
        CapturedDecode{"DatagramAtItsLimit", {{"op", "le.received"}, {"peer", "p"}, {"data", hvx::Data(65536, 7)}},
                       LeReceived{"p", hvx::Data(65536, 7)}},
        CapturedDecode{"IdentifiersAtTheirLimit",
                       {{"op", "central.retrieved"}, {"requestId", int64_t{1}},
                        {"identifiers", hvx::Value(hvx::Value::Array(64, hvx::Value("p")))}},
                       CentralRetrieved{1, std::vector<std::string>(64, "p")}},
        CapturedDecode{"EmptyIdentifiers",
                       {{"op", "central.retrieve"}, {"requestId", int64_t{0}}, {"identifiers", hvx::Value::Array{}}},
                       CentralRetrieve{0, {}}},
        CapturedDecode{"PipeConnectedWithItsUid",
                       {{"op", "pipe.connected"}, {"endpoint", "e"}, {"peer", "p"}, {"pipeId", int64_t{3}},
                        {"descriptor", hvx::Uid{0}}},
                       PipeConnected{"e", "p", 3}},
        CapturedDecode{"PipeDisconnectedNeedsNoUid",
                       {{"op", "pipe.disconnected"}, {"endpoint", "e"}, {"peer", "p"}, {"pipeId", int64_t{3}}},
                       PipeDisconnected{"e", "p", 3, std::nullopt}},
        CapturedDecode{"HelloKeepsTheIdentifierAsGiven", {{"op", "hello"}, {"identifier", "lower-case"}},
                       RadioHello{"lower-case"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- refusals ----

namespace {

// The counterpart of CapturedDecode: the body must not decode, and in place of a message the row
// holds the text the decoder gives for it.
struct CapturedRefusal {
  const char* name;
  // Most rows hold a single fault, with all fields that are read before it in order, so that the
  // reason can only come from that fault. A few hold two or more on purpose, to pin which one is
  // reported.
  hvx::ValueDictionary body;
  // A std::string because one reason is put together at run time, from 256 repeated letters. Once
  // the op is known, a reason reads as the op, a colon, the quoted key and the fault, as in
  // le.send: "data" is missing. Without a usable op there is no such prefix: the text is either no
  // "op" string or unknown op with the name in quotes.
  std::string error;  // the whole reason
};

void PrintTo(const CapturedRefusal& c, std::ostream* os) { *os << c.name; }
using RadioWireCapturedRefusalTest = RadioWireCapturedTest<CapturedRefusal>;

}  // namespace

// Pins the wording as well as the refusal, so rephrasing a reason in the decoder fails here even
// when the same dictionaries are still refused.
TEST_P(RadioWireCapturedRefusalTest, IsRefusedWithTheSameReason) {
  const CapturedRefusal& c = GetParam();
  // Starts out empty, so the text compared below can only have been written by the decoder during
  // this call.
  std::string error;
  // EXPECT is enough, as no result is dereferenced afterwards. If a body is accepted by mistake,
  // the comparison below still runs and shows what, if anything, was written as the reason.
  EXPECT_FALSE(decodeRadioMessage(c.body, &error));
  EXPECT_EQ(error, c.error);
}

// Fields are read in a fixed order and the first fault ends the decoding: with a numeric peer and
// a textual sendId, only "peer" is named, and a missing "pipeId" comes before a missing
// descriptor. Kinds aren't converted, so 1 is no boolean and "1" no integer. An optional key may
// be absent, but a wrong kind under it is refused, not defaulted. For a 32-bit field, 1 << 32, or
// 4294967296, is the first value too large. A bad array element is reported under the array's key,
// without its position. An unknown op of 300 letters is cut to 256.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadioWireCapturedRefusalTest,
    ::testing::Values(
        CapturedRefusal{"EmptyDictionary", {}, "no \"op\" string"},
        CapturedRefusal{"OpNotAString", {{"op", hvx::Data{}}}, "no \"op\" string"},
        CapturedRefusal{"UnknownOpIsCut", {{"op", std::string(300, 'q')}},
                        "unknown op \"" + std::string(256, 'q') + "\""},
        CapturedRefusal{"FirstMissingFieldNamed", {{"op", "le.send"}}, "le.send: \"peer\" is missing"},
        CapturedRefusal{"LaterMissingField", {{"op", "le.send"}, {"peer", "p"}, {"sendId", int64_t{1}}},
                        "le.send: \"data\" is missing"},
        CapturedRefusal{"FirstFaultWins",
                        {{"op", "le.send"}, {"peer", int64_t{1}}, {"sendId", "x"}, {"data", hvx::Data{}}},
                        "le.send: \"peer\" is not a string"},
        CapturedRefusal{"TextNotAString", {{"op", "le.connect"}, {"peer", hvx::Data{1}}},
                        "le.connect: \"peer\" is not a string"},
        CapturedRefusal{"TextTooLong", {{"op", "le.connect"}, {"peer", std::string(257, 'a')}},
                        "le.connect: \"peer\" is too long"},
        CapturedRefusal{"DataNotData", {{"op", "le.advertise.start"}, {"type", int64_t{0}}, {"data", "ab"}},
                        "le.advertise.start: \"data\" is not data"},
        CapturedRefusal{"AdvertisingDataTooLong",
                        {{"op", "le.advertise.start"}, {"type", int64_t{0}}, {"data", hvx::Data(4097)}},
                        "le.advertise.start: \"data\" holds more than 4096 bytes"},
        CapturedRefusal{"DatagramTooLong",
                        {{"op", "le.send"}, {"peer", "p"}, {"sendId", int64_t{1}}, {"data", hvx::Data(65537)}},
                        "le.send: \"data\" holds more than 65536 bytes"},
        CapturedRefusal{"MaskTooLong", {{"op", "le.scan.start"}, {"type", int64_t{0}}, {"mask", hvx::Data(4097)}},
                        "le.scan.start: \"mask\" holds more than 4096 bytes"},
        CapturedRefusal{"FlagNotABoolean", {{"op", "radio.state"}, {"le", int64_t{1}}, {"classic", true}},
                        "radio.state: \"le\" is not a boolean"},
        CapturedRefusal{"DefaultedFlagOfAnotherKind",
                        {{"op", "le.scan.start"}, {"type", int64_t{0}}, {"boostedScan", "yes"}},
                        "le.scan.start: \"boostedScan\" is not a boolean"},
        CapturedRefusal{"SignedNotAnInteger", {{"op", "le.scan.stop"}, {"type", 1.5}},
                        "le.scan.stop: \"type\" is not a signed 64-bit integer"},
        CapturedRefusal{"SignedAbove63Bits", {{"op", "le.scan.stop"}, {"type", UINT64_MAX}},
                        "le.scan.stop: \"type\" is not a signed 64-bit integer"},
        CapturedRefusal{"UnsignedNotAnInteger", {{"op", "central.retrieve"}, {"requestId", "1"}},
                        "central.retrieve: \"requestId\" is not an unsigned 64-bit integer"},
        CapturedRefusal{"UnsignedBelowZero", {{"op", "le.sent"}, {"peer", "p"}, {"sendId", int64_t{-1}}},
                        "le.sent: \"sendId\" is not an unsigned 64-bit integer"},
        CapturedRefusal{"RequirementAbove32Bits",
                        {{"op", "pipe.requirements"}, {"peer", "p"}, {"packetsPerSecond", int64_t{0}},
                         {"inputBytesPerSecond", int64_t{1} << 32}, {"outputBytesPerSecond", int64_t{0}}},
                        "pipe.requirements: \"inputBytesPerSecond\" is not an unsigned 32-bit integer"},
        CapturedRefusal{"HostStateNegative", {{"op", "host.state"}, {"peer", "p"}, {"state", int64_t{-1}}},
                        "host.state: \"state\" is not a host state (0, 1 or 2)"},
        CapturedRefusal{"HostStateAboveTwo", {{"op", "host.state"}, {"peer", "p"}, {"state", int64_t{3}}},
                        "host.state: \"state\" is not a host state (0, 1 or 2)"},
        CapturedRefusal{"IdentifiersNotAnArray",
                        {{"op", "central.retrieve"}, {"requestId", int64_t{1}}, {"identifiers", "p"}},
                        "central.retrieve: \"identifiers\" is not an array"},
        CapturedRefusal{"IdentifierNotAString",
                        {{"op", "central.retrieve"}, {"requestId", int64_t{1}},
                         {"identifiers", hvx::Value(hvx::Value::Array{hvx::Value("p"), hvx::Value(true)})}},
                        "central.retrieve: \"identifiers\" is not a string"},
        CapturedRefusal{"IdentifierTooLong",
                        {{"op", "central.retrieved"}, {"requestId", int64_t{1}},
                         {"identifiers", hvx::Value(hvx::Value::Array{hvx::Value(std::string(257, 'i'))})}},
                        "central.retrieved: \"identifiers\" is too long"},
        CapturedRefusal{"TooManyIdentifiers",
                        {{"op", "central.retrieve"}, {"requestId", int64_t{1}},
                         {"identifiers", hvx::Value(hvx::Value::Array(65, hvx::Value("p")))}},
                        "central.retrieve: \"identifiers\" holds too many strings"},
        CapturedRefusal{"OptionalTextOfAnotherKind", {{"op", "le.connected"}, {"peer", "p"}, {"error", int64_t{1}}},
                        "le.connected: \"error\" is not a string"},
        CapturedRefusal{"OptionalFaultBeforeALaterMissingField", {{"op", "error"}, {"requestOp", int64_t{1}}},
                        "error: \"requestOp\" is not a string"},
        CapturedRefusal{"PipeConnectedWithoutDescriptor",
                        {{"op", "pipe.connected"}, {"endpoint", "e"}, {"peer", "p"}, {"pipeId", int64_t{1}}},
                        "pipe.connected: \"descriptor\" is not uid 0"},
        CapturedRefusal{"PipeConnectedWithAnotherUid",
                        {{"op", "pipe.connected"}, {"endpoint", "e"}, {"peer", "p"}, {"pipeId", int64_t{1}},
                         {"descriptor", hvx::Uid{1}}},
                        "pipe.connected: \"descriptor\" is not uid 0"},
        CapturedRefusal{"PipeConnectedFieldFaultBeforeDescriptor",
                        {{"op", "pipe.connected"}, {"endpoint", "e"}, {"peer", "p"}},
                        "pipe.connected: \"pipeId\" is missing"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });
