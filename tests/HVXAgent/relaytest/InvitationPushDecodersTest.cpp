// The invitation push's field rules and the eight decoders' argument order.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/push/HVXInvitationPushDecoders.h"
#include "platform/strings/Base64Data.h"

namespace {

namespace rt = hvx::relaytest;

// Makes a value of the bytes kind, as opposed to the base64 text a payload normally holds. The
// field rules treat the two differently: an integer field refuses bytes but converts text.
hvx::Value invitationDecodersBytes(std::vector<uint8_t> bytes) { return hvx::Value(hvx::Data(std::move(bytes))); }

// A payload whose every byte key holds base64 of one distinct byte, so each argument shows
// which key it came from.
struct InvitationDecodersKeyByte {
  const char* key;
  uint8_t byte;
};
// The bytes must stay distinct, and none may be 0xff, which invitationDecodersByteOf returns for a
// field it can't read. Keys are case-sensitive: "h" and "H" are separate fields with 0x08 and
// 0x09.
constexpr InvitationDecodersKeyByte kInvitationDecodersByteKeys[] = {
    {"s", 0x01}, {"P", 0x02}, {"B", 0x03}, {"A", 0x04}, {"k", 0x05}, {"q", 0x06},
    {"r", 0x07}, {"h", 0x08}, {"H", 0x09}, {"L", 0x0a}, {"U", 0x0b}, {"d", 0x0c}};

hvx::ValueDictionary invitationDecodersMarkedPayload() {
  hvx::ValueDictionary payload;
  for (const InvitationDecodersKeyByte& entry : kInvitationDecodersByteKeys) {
    // The byte goes in as base64 text, for example 0x01 as "AQ==", so a field shows its byte only
    // if the decoder has really decoded it.
    payload.set(entry.key, hvx::Value(PXStringFromBaseData({entry.byte})));
  }
  payload.set("i", hvx::Value("me@example.invalid"));
  payload.set("I", hvx::Value("peer@example.invalid"));
  payload.set("W", hvx::Value("display"));
  payload.set("J", hvx::Value("common-name"));
  // The numbers 11 to 16 are distinct as well, so two integer keys that were swapped would show.
  // "o" and "O" differ only in letter case and get 13 and 14.
  payload.set("N", hvx::Value(11));
  payload.set("t", hvx::Value(12));
  payload.set("o", hvx::Value(13));
  payload.set("O", hvx::Value(14));
  payload.set("V", hvx::Value(15));
  payload.set("y", hvx::Value(16));
  // The inner "s" has the name of the session token's key but four bytes of its own, so the nested
  // value can't be mistaken for the outer one.
  payload.set("x", hvx::Value(hvx::ValueDictionary{{"s", invitationDecodersBytes({1, 0, 0, 0})}}));
  return payload;
}

// Gives 0xff for a field that is absent, is not of the bytes kind or is not exactly one byte long.
// No marked key holds that byte, so such a field fails its comparison instead of matching by
// chance.
uint8_t invitationDecodersByteOf(const HVXInvitationField& field) {
  const hvx::Data* bytes = rt::invitationBytes(field);
  return bytes && bytes->size() == 1 ? (*bytes)[0] : 0xff;
}

// Applies the integer rule under the key "N" and expects it to succeed. The value starts at -1, so
// a rule that left its output untouched for a missing key would not pass for one that sets 0. For
// a refused value the call records a test failure.
int32_t invitationDecodersInteger(const hvx::ValueDictionary& payload) {
  int32_t value = -1;
  EXPECT_FALSE(rt::invitationIntegerField(payload, "N", value).has_value());
  return value;
}

// Every argument of a decoded command in declaration order, each field as its description
// ("-" when absent), so a whole decode compares as one line.
class InvitationDecodersLine {
 public:
  // Descriptions put text in quotes and bytes as hex in angle brackets, so the line shows a
  // field's kind along with its content. The topic is a plain string and comes out without quotes.
  InvitationDecodersLine& operator<<(const HVXInvitationField& field) {
    return add(field ? field->description() : std::string("-"));
  }
  // An integer argument has no absent state: one that was never read shows as 0, where an unread
  // field shows as "-".
  InvitationDecodersLine& operator<<(int32_t number) { return add(std::to_string(number)); }
  InvitationDecodersLine& operator<<(const std::string& text) { return add(text); }
  std::string text() const { return out_.str(); }

 private:
  // The separator goes before each part except the first, so a line neither begins nor ends with
  // one. Returning the object is what lets the render functions chain their arguments.
  InvitationDecodersLine& add(const std::string& part) {
    out_ << (first_ ? "" : " | ") << part;
    first_ = false;
    return *this;
  }
  std::ostringstream out_;
  bool first_ = true;
};

// These overloads share one name so that the decoding template can pick the right one by its
// argument type. The order written in each is the order of the captured lines in the last test, so
// adding or moving an argument here means changing those lines too.
std::string invitationDecodersRender(const HVXInvitationInitiateArguments& a) {
  return (InvitationDecodersLine() << a.sessionToken << a.topic << a.myID << a.peerID << a.peerDisplayID << a.peerCN
                                   << a.peerPushToken << a.peerNATType << a.peerBlob << a.peerNatIP << a.clientInfo
                                   << a.serviceData)
      .text();
}
// The two pairs of relay address and port come after the relay IDs, each address before its port;
// in the marked payload they show as <08>, 13, <09>, 14.
std::string invitationDecodersRender(const HVXInvitationAcceptArguments& a) {
  return (InvitationDecodersLine() << a.sessionToken << a.topic << a.peerID << a.peerCN << a.peerPushToken
                                   << a.peerNATType << a.peerBlob << a.peerNatIP << a.relayType << a.relayConnectionID
                                   << a.relayTransactionIDAlloc << a.relayTokenAllocReq << a.myRelayIP << a.myRelayPort
                                   << a.peerRelayIP << a.peerRelayPort << a.clientInfo << a.serviceData)
      .text();
}
std::string invitationDecodersRender(const HVXInvitationRejectArguments& a) {
  return (InvitationDecodersLine() << a.sessionToken << a.topic << a.peerID << a.peerPushToken << a.reason
                                   << a.clientInfo << a.serviceData)
      .text();
}
std::string invitationDecodersRender(const HVXInvitationCancelArguments& a) {
  return (InvitationDecodersLine() << a.sessionToken << a.topic << a.peerID << a.reason << a.clientInfo
                                   << a.serviceData)
      .text();
}
std::string invitationDecodersRender(const HVXInvitationRelayInitiateArguments& a) {
  return (InvitationDecodersLine() << a.sessionToken << a.topic << a.peerID << a.peerPushToken << a.relayType
                                   << a.relayConnectionID << a.relayTransactionIDAlloc << a.relayTokenAllocReq
                                   << a.myRelayIP << a.myRelayPort << a.peerRelayIP << a.peerRelayPort << a.clientInfo
                                   << a.serviceData)
      .text();
}
// An update shows its transaction ID and token under channel-bind names, though the marked payload
// fills them from the same keys as the allocation values of a relay initiate.
std::string invitationDecodersRender(const HVXInvitationRelayUpdateArguments& a) {
  return (InvitationDecodersLine() << a.sessionToken << a.topic << a.peerID << a.peerPushToken << a.relayType
                                   << a.relayConnectionID << a.relayTransactionIDChannelBind << a.relayTokenChannelBind
                                   << a.relayBlob << a.peerRelayNATIP << a.peerRelayNATPort << a.clientInfo
                                   << a.serviceData)
      .text();
}
// The token comes before the connection ID here, unlike in a relay initiate, so the marked payload
// gives <07>, <05>, <06> in place of <05>, <06>, <07>. The reason is a field and not an integer,
// hence "-" when it was not read.
std::string invitationDecodersRender(const HVXInvitationRelayCancelArguments& a) {
  return (InvitationDecodersLine() << a.sessionToken << a.topic << a.peerID << a.relayType << a.relayTokenAllocReq
                                   << a.relayConnectionID << a.relayTransactionIDAlloc << a.myRelayIP << a.myRelayPort
                                   << a.peerRelayIP << a.peerRelayPort << a.reason << a.clientInfo << a.serviceData)
      .text();
}
std::string invitationDecodersRender(const HVXInvitationSendMessageArguments& a) {
  return (InvitationDecodersLine() << a.sessionToken << a.topic << a.peerID << a.messageType << a.clientInfo
                                   << a.serviceData)
      .text();
}

// Decodes with one command's decoder: the rendered arguments, and "error" after them when it failed.
template <typename Arguments,
          std::optional<HVXError> (*decode)(const hvx::ValueDictionary&, const std::string&, Arguments&)>
std::string invitationDecodersDecoded(const hvx::ValueDictionary& payload) {
  // The decoder is a template argument and not a parameter, so each instantiation takes only a
  // payload and fits the plain function pointer in the table of the last test.
  Arguments arguments;
  // The arguments are rendered after a failure too, which makes visible how far the decode came
  // before it stopped.
  const bool failed = decode(payload, "topic", arguments).has_value();
  return invitationDecodersRender(arguments) + (failed ? " | error" : "");
}

// The marked payload with every key of an integer field holding bytes: each decode that reads
// one stops at the first, with what it read before it.
hvx::ValueDictionary invitationDecodersIntegersAsBytesPayload() {
  // The other keys keep their marked values, so whatever a decoder reads before its first integer
  // still shows in the result.
  hvx::ValueDictionary payload = invitationDecodersMarkedPayload();
  uint8_t byte = 0x20;
  // Setting a key again replaces its number. The byte counts up from 0x20 for "N" to 0x25 for "y",
  // so each key holds a different one.
  for (const char* key : {"N", "t", "o", "O", "V", "y"}) payload.set(key, invitationDecodersBytes({byte++}));
  return payload;
}

}  // namespace

TEST(InvitationPushFieldRules, IntegerRuleConvertsNumbersAndTexts) {
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* name;
    hvx::Value value;
    int32_t expected;
  };
  // Integers and texts treat overflow differently. The integer 0x100000005 keeps its low 32 bits
  // and gives 5, and one past the maximum wraps to the minimum. Text is clamped to the nearer
  // limit, so "2147483648" gives the maximum, and so does the double 1e300. Fractions are cut
  // towards zero: -12.9 gives -12. Text is read up to the first character that doesn't fit, so
  // "12abc" gives 12 and "abc" gives 0.
  const std::vector<Case> cases = {
      {"number", hvx::Value(12), 12},
      {"negative number", hvx::Value(-7), -7},
      {"fraction dropped", hvx::Value(12.9), 12},
      {"negative fraction dropped", hvx::Value(-12.9), -12},
      {"number cut to 32 bits", hvx::Value(int64_t{0x100000005}), 5},
      {"number past the 32-bit maximum wraps", hvx::Value(int64_t{kMax} + 1), kMin},
      {"bool", hvx::Value(true), 1},
      {"decimal text", hvx::Value("12"), 12},
      {"blanks and sign", hvx::Value("  -12"), -12},
      {"plus sign", hvx::Value("+40"), 40},
      {"trailing letters", hvx::Value("12abc"), 12},
      {"no digits", hvx::Value("abc"), 0},
      {"empty text", hvx::Value(""), 0},
      {"text past the maximum", hvx::Value("2147483648"), kMax},
      {"text far past the maximum", hvx::Value("99999999999999999999999"), kMax},
      {"text at the minimum", hvx::Value("-2147483648"), kMin},
      {"text past the minimum", hvx::Value("-2147483649"), kMin},
      {"huge double", hvx::Value(1e300), kMax},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, including one raised inside the helper, which knows
    // only the payload.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invitationDecodersInteger(hvx::ValueDictionary{{"N", c.value}}), c.expected);
  }
  // A missing key is no error: the helper expects success, and the value becomes 0. A caller can't
  // tell it from a 0 that was sent.
  EXPECT_EQ(invitationDecodersInteger(hvx::ValueDictionary{}), 0) << "missing";
}

TEST(InvitationPushFieldRules, IntegerRuleRefusesBytesListsAndDictionaries) {
  // The list and the dictionary both contain the number 1, which the rule must not dig out; the
  // kind of the outer value alone decides.
  const std::vector<hvx::Value> refused = {invitationDecodersBytes({1}), hvx::Value(hvx::Value::Array{hvx::Value(1)}),
                                           hvx::Value(hvx::ValueDictionary{{"a", hvx::Value(1)}})};
  for (const hvx::Value& value : refused) {
    int32_t result = 5;
    // The result of the rule is its error, so an engaged optional means refusal and the number
    // comes back through the last argument.
    const std::optional<HVXError> error = rt::invitationIntegerField(hvx::ValueDictionary{{"N", value}}, "N", result);
    ASSERT_TRUE(error.has_value()) << value.description();
    EXPECT_EQ(error->domain(), rt::kInvitationPushErrorDomain);
  }
}

TEST(InvitationPushFieldRules, BytesRuleDecodesBase64AndPassesOtherKindsOn) {
  const hvx::ValueDictionary payload{{"base64", hvx::Value("AQID")},
                                     {"invalid", hvx::Value("not base64!")},
                                     {"bytes", invitationDecodersBytes({9, 8})},
                                     {"number", hvx::Value(42)}};
  // "AQID" is base64 for the bytes 1, 2, 3, and the result is a value of the bytes kind, not the
  // text.
  EXPECT_EQ(rt::invitationBytesField(payload, "base64"), invitationDecodersBytes({1, 2, 3}));
  // Text that is not base64 makes the field absent without an error, just as a missing key does
  // below. Only an integer field can make a decode fail in these tests.
  EXPECT_FALSE(rt::invitationBytesField(payload, "invalid").has_value());
  EXPECT_EQ(rt::invitationBytesField(payload, "bytes"), invitationDecodersBytes({9, 8}));
  // A byte field of the wrong kind is passed on, and read as bytes it is absent.
  const HVXInvitationField number = rt::invitationBytesField(payload, "number");
  // The number keeps its kind, so the field is present though it holds no bytes. Code that needs
  // bytes has to go through invitationBytes and handle nullptr instead of relying on the field
  // being set.
  EXPECT_EQ(number, hvx::Value(42));
  EXPECT_EQ(rt::invitationBytes(number), nullptr);
  EXPECT_FALSE(rt::invitationBytesField(payload, "missing").has_value());
}

TEST(InvitationPushDecoders, InitiateAndAcceptTakeTheirKeysInOrder) {
  const hvx::ValueDictionary payload = invitationDecodersMarkedPayload();
  HVXInvitationInitiateArguments initiate;
  // A decoder returns an error or nothing, so ASSERT_FALSE means that it succeeded. The topic is
  // handed in by the caller and not read from the payload, which is why it is checked against this
  // argument.
  ASSERT_FALSE(rt::decodeInvitationInitiate(payload, "com.vexlo.qvt", initiate));
  EXPECT_EQ(invitationDecodersByteOf(initiate.sessionToken), 0x01);
  EXPECT_EQ(initiate.topic, "com.vexlo.qvt");
  EXPECT_EQ(initiate.myID, hvx::Value("me@example.invalid"));
  EXPECT_EQ(initiate.peerID, hvx::Value("peer@example.invalid"));
  EXPECT_EQ(initiate.peerDisplayID, hvx::Value("display"));
  EXPECT_EQ(initiate.peerCN, hvx::Value("common-name"));
  EXPECT_EQ(invitationDecodersByteOf(initiate.peerPushToken), 0x02);
  // Integer arguments are plain numbers already converted by the integer rule, whereas the ID and
  // name fields around them are still values in the form in which they arrived.
  EXPECT_EQ(initiate.peerNATType, 11);
  EXPECT_EQ(invitationDecodersByteOf(initiate.peerBlob), 0x03);
  EXPECT_EQ(invitationDecodersByteOf(initiate.peerNatIP), 0x04);
  // The client info must be the value under "x" unchanged, nested bytes included, so it is
  // compared with the payload's own entry.
  EXPECT_EQ(initiate.clientInfo, payload.find("x") ? std::optional<hvx::Value>(*payload.find("x")) : std::nullopt);
  EXPECT_EQ(invitationDecodersByteOf(initiate.serviceData), 0x0c);

  HVXInvitationAcceptArguments accept;
  // The payload is const and is decoded a second time here for another command: the shared keys
  // have the same meaning, and "J" gives the common name in both.
  ASSERT_FALSE(rt::decodeInvitationAccept(payload, "t", accept));
  EXPECT_EQ(accept.peerCN, hvx::Value("common-name"));
  EXPECT_EQ(accept.peerNATType, 11);
  EXPECT_EQ(accept.relayType, 12);
  EXPECT_EQ(invitationDecodersByteOf(accept.relayConnectionID), 0x05);
  EXPECT_EQ(invitationDecodersByteOf(accept.relayTransactionIDAlloc), 0x06);
  EXPECT_EQ(invitationDecodersByteOf(accept.relayTokenAllocReq), 0x07);
  EXPECT_EQ(invitationDecodersByteOf(accept.myRelayIP), 0x08);
  // 13 comes from "o" and the peer's port 14 from "O", so these two checks catch a mix-up of
  // letter case.
  EXPECT_EQ(accept.myRelayPort, 13);
  EXPECT_EQ(invitationDecodersByteOf(accept.peerRelayIP), 0x09);
  EXPECT_EQ(accept.peerRelayPort, 14);
}

TEST(InvitationPushDecoders, RelayCommandsTakeTheirKeysInOrder) {
  const hvx::ValueDictionary payload = invitationDecodersMarkedPayload();
  HVXInvitationRelayInitiateArguments initiate;
  ASSERT_FALSE(rt::decodeInvitationRelayInitiate(payload, "t", initiate));
  // A relay initiate carries the peer's push token; the relay cancel further down has no such
  // argument.
  EXPECT_EQ(invitationDecodersByteOf(initiate.peerPushToken), 0x02);
  EXPECT_EQ(initiate.relayType, 12);
  EXPECT_EQ(invitationDecodersByteOf(initiate.relayTransactionIDAlloc), 0x06);
  EXPECT_EQ(invitationDecodersByteOf(initiate.relayTokenAllocReq), 0x07);
  EXPECT_EQ(initiate.peerRelayPort, 14);

  // The same letters are the channel-binding values in a relay update.
  HVXInvitationRelayUpdateArguments update;
  ASSERT_FALSE(rt::decodeInvitationRelayUpdate(payload, "t", update));
  EXPECT_EQ(invitationDecodersByteOf(update.relayConnectionID), 0x05);
  EXPECT_EQ(invitationDecodersByteOf(update.relayTransactionIDChannelBind), 0x06);
  EXPECT_EQ(invitationDecodersByteOf(update.relayTokenChannelBind), 0x07);
  EXPECT_EQ(invitationDecodersByteOf(update.relayBlob), 0x0a);
  EXPECT_EQ(invitationDecodersByteOf(update.peerRelayNATIP), 0x0b);
  // The port of an update comes from "V", which gives 15, and not from "O", which gives the peer
  // relay port of the other relay commands.
  EXPECT_EQ(update.peerRelayNATPort, 15);

  HVXInvitationRelayCancelArguments cancel;
  ASSERT_FALSE(rt::decodeInvitationRelayCancel(payload, "t", cancel));
  EXPECT_EQ(cancel.relayType, 12);
  EXPECT_EQ(invitationDecodersByteOf(cancel.relayTokenAllocReq), 0x07);
  EXPECT_EQ(invitationDecodersByteOf(cancel.relayConnectionID), 0x05);
  EXPECT_EQ(invitationDecodersByteOf(cancel.relayTransactionIDAlloc), 0x06);
  EXPECT_EQ(invitationDecodersByteOf(cancel.myRelayIP), 0x08);
  EXPECT_EQ(cancel.myRelayPort, 13);
  EXPECT_EQ(invitationDecodersByteOf(cancel.peerRelayIP), 0x09);
  EXPECT_EQ(cancel.peerRelayPort, 14);
  // The comparison is with a value and not with a plain 16, because a relay cancel hands its
  // reason on without the integer rule.
  EXPECT_EQ(cancel.reason, hvx::Value(16));
}

TEST(InvitationPushDecoders, RelayCancelPassesTheReasonAsReceived) {
  HVXInvitationRelayCancelArguments missing;
  ASSERT_FALSE(rt::decodeInvitationRelayCancel(hvx::ValueDictionary{}, "t", missing));
  // Without "y" the reason stays absent here, while the same gap in a plain cancel gives 0.
  EXPECT_FALSE(missing.reason.has_value());
  HVXInvitationRelayCancelArguments text;
  ASSERT_FALSE(rt::decodeInvitationRelayCancel(hvx::ValueDictionary{{"y", hvx::Value("12")}}, "t", text));
  // The text stays text; the integer rule would have turned "12" into the number 12.
  EXPECT_EQ(text.reason, hvx::Value("12"));
  // Bytes in "y" are no failure here, where "y" is not an integer field.
  HVXInvitationRelayCancelArguments bytes;
  EXPECT_FALSE(rt::decodeInvitationRelayCancel(hvx::ValueDictionary{{"y", invitationDecodersBytes({1})}}, "t", bytes));
}

TEST(InvitationPushDecoders, ShortCommandsAndMissingKeys) {
  const std::vector<uint8_t> token(16, 0xab);
  // Only the token and the peer ID are among the fields a cancel takes from this payload, so the
  // checks below show what the others become when their keys are missing.
  const hvx::ValueDictionary cancelPayload{{"c", hvx::Value(4)},
                                           {"s", hvx::Value(PXStringFromBaseData(token))},
                                           {"I", hvx::Value("peer")}};
  HVXInvitationCancelArguments cancel;
  ASSERT_FALSE(rt::decodeInvitationCancel(cancelPayload, "com.vexlo.private.kq", cancel));
  // The token went in as base64 text and comes back as its 16 bytes, so the bytes rule is not tied
  // to the one-byte values of the marked payload.
  EXPECT_EQ(cancel.sessionToken, invitationDecodersBytes(token));
  EXPECT_EQ(cancel.peerID, hvx::Value("peer"));
  // The reason is an integer here and becomes 0 when missing; the two fields after it stay absent.
  // Neither makes the decode fail.
  EXPECT_EQ(cancel.reason, 0);
  EXPECT_FALSE(cancel.clientInfo.has_value());
  EXPECT_FALSE(cancel.serviceData.has_value());

  const hvx::ValueDictionary payload = invitationDecodersMarkedPayload();
  HVXInvitationRejectArguments reject;
  ASSERT_FALSE(rt::decodeInvitationReject(payload, "t", reject));
  EXPECT_EQ(invitationDecodersByteOf(reject.peerPushToken), 0x02);
  // The 16 comes from "y", read through the integer rule, so it is a plain number here and not a
  // value as in a relay cancel.
  EXPECT_EQ(reject.reason, 16);
  HVXInvitationSendMessageArguments message;
  ASSERT_FALSE(rt::decodeInvitationSendMessage(payload, "t", message));
  // The same key "y" that holds the reason of a reject holds the type of a message, so its meaning
  // depends on the command.
  EXPECT_EQ(message.messageType, 16);
}

TEST(InvitationPushDecoders, AnIntegerFieldHoldingBytesFailsTheDecode) {
  // No other key is present, and missing keys are no error, so a failure can only come from the
  // bytes under "y".
  const hvx::ValueDictionary payload{{"y", invitationDecodersBytes({1, 2})}};
  HVXInvitationCancelArguments cancel;
  EXPECT_TRUE(rt::decodeInvitationCancel(payload, "t", cancel).has_value());
  HVXInvitationRejectArguments reject;
  EXPECT_TRUE(rt::decodeInvitationReject(payload, "t", reject).has_value());
  HVXInvitationAcceptArguments accept;
  // "O" is the last integer an accept reads. "N", "t" and "o" are missing and pass as 0, so the
  // decode has to reach "O" to fail, and an empty list is refused like a full one.
  EXPECT_TRUE(rt::decodeInvitationAccept(hvx::ValueDictionary{{"O", hvx::Value(hvx::Value::Array{})}}, "t", accept));
}

// Each command's whole decode of two payloads, captured from the decoders as they were written
// one by one, so a change to how they walk their fields shows as a changed line.
TEST(InvitationPushDecoders, EveryCommandDecodesAsCaptured) {
  using Decode = std::string (*)(const hvx::ValueDictionary&);
  // Each row pairs a command with the two lines expected for it, one from the marked payload and
  // one from the payload whose integers are bytes. The pointer type hides the eight different
  // argument types, so that one loop can run them all.
  struct Case {
    const char* command;
    Decode decode;
    const char* marked;
    const char* integersAsBytes;
  };
  // In the second line of a row the first integer marks where the decode stopped. An accept fails
  // at "N", so everything up to the push token <02> is there, after which integers show 0 and
  // fields "-" before the closing "error". A relay cancel reads "t" right after the peer ID and so
  // shows less.
  const std::vector<Case> cases = {
      {"initiate", invitationDecodersDecoded<HVXInvitationInitiateArguments, rt::decodeInvitationInitiate>,
       "<01> | topic | \"me@example.invalid\" | \"peer@example.invalid\" | "
       "\"display\" | \"common-name\" | <02> | 11 | <03> | <04> | {\"s\": "
       "<01000000>} | <0c>",
       "<01> | topic | \"me@example.invalid\" | \"peer@example.invalid\" | "
       "\"display\" | \"common-name\" | <02> | 0 | - | - | - | - | error"},
      {"accept", invitationDecodersDecoded<HVXInvitationAcceptArguments, rt::decodeInvitationAccept>,
       "<01> | topic | \"peer@example.invalid\" | \"common-name\" | <02> | 11 "
       "| <03> | <04> | 12 | <05> | <06> | <07> | <08> | 13 | <09> | 14 | "
       "{\"s\": <01000000>} | <0c>",
       "<01> | topic | \"peer@example.invalid\" | \"common-name\" | <02> | 0 | "
       "- | - | 0 | - | - | - | - | 0 | - | 0 | - | - | error"},
      {"reject", invitationDecodersDecoded<HVXInvitationRejectArguments, rt::decodeInvitationReject>,
       "<01> | topic | \"peer@example.invalid\" | <02> | 16 | {\"s\": "
       "<01000000>} | <0c>",
       "<01> | topic | \"peer@example.invalid\" | <02> | 0 | - | - | error"},
      {"cancel", invitationDecodersDecoded<HVXInvitationCancelArguments, rt::decodeInvitationCancel>,
       "<01> | topic | \"peer@example.invalid\" | 16 | {\"s\": <01000000>} | "
       "<0c>",
       "<01> | topic | \"peer@example.invalid\" | 0 | - | - | error"},
      {"relay initiate",
       invitationDecodersDecoded<HVXInvitationRelayInitiateArguments, rt::decodeInvitationRelayInitiate>,
       "<01> | topic | \"peer@example.invalid\" | <02> | 12 | <05> | <06> | "
       "<07> | <08> | 13 | <09> | 14 | {\"s\": <01000000>} | <0c>",
       "<01> | topic | \"peer@example.invalid\" | <02> | 0 | - | - | - | - | 0 "
       "| - | 0 | - | - | error"},
      {"relay update", invitationDecodersDecoded<HVXInvitationRelayUpdateArguments, rt::decodeInvitationRelayUpdate>,
       "<01> | topic | \"peer@example.invalid\" | <02> | 12 | <05> | <06> | "
       "<07> | <0a> | <0b> | 15 | {\"s\": <01000000>} | <0c>",
       "<01> | topic | \"peer@example.invalid\" | <02> | 0 | - | - | - | - | - "
       "| 0 | - | - | error"},
      {"relay cancel", invitationDecodersDecoded<HVXInvitationRelayCancelArguments, rt::decodeInvitationRelayCancel>,
       "<01> | topic | \"peer@example.invalid\" | 12 | <07> | <05> | <06> | "
       "<08> | 13 | <09> | 14 | 16 | {\"s\": <01000000>} | <0c>",
       "<01> | topic | \"peer@example.invalid\" | 0 | - | - | - | - | 0 | - | "
       "0 | - | - | - | error"},
      {"send message", invitationDecodersDecoded<HVXInvitationSendMessageArguments, rt::decodeInvitationSendMessage>,
       "<01> | topic | \"peer@example.invalid\" | 16 | {\"s\": <01000000>} | "
       "<0c>",
       "<01> | topic | \"peer@example.invalid\" | 0 | - | - | error"},
  };
  // Both payloads are built once and passed as const, so no decoder can alter what the next one
  // sees.
  const hvx::ValueDictionary marked = invitationDecodersMarkedPayload();
  const hvx::ValueDictionary integersAsBytes = invitationDecodersIntegersAsBytesPayload();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.decode(marked), c.marked);
    // This holds the order of reading and the stop at the first failure: a decoder that went on
    // after the refused integer would show values where "-" is expected.
    EXPECT_EQ(c.decode(integersAsBytes), c.integersAsBytes);
  }
}
