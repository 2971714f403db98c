/*
 * Builds control messages to bytes and reads them back, then feeds the readers hand-made bytes
 * that are empty, cut short, overlong or not UTF-8. The local helpers write the wire format
 * independently of the code under test, so builder and reader cannot agree on the same mistake
 * unnoticed. The Hello cases show a lenient reader that keeps what it could read, while the
 * negotiation and compression cases show readers that refuse a whole message. Numbers on the wire
 * are big-endian throughout, and strings carry a length instead of a terminator.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/control/UTunControlMessages.h"

namespace {

using ControlMessagesBytes = std::vector<uint8_t>;

// Writes a 16-bit big-endian length and then the characters without a terminator: "4" becomes 0,
// 1, '4'. A text over 65535 bytes would lose the upper bits of its length, so texts passed here
// must stay below that.
void controlMessagesPutString(ControlMessagesBytes& out, const std::string& text) {
  out.push_back(static_cast<uint8_t>(text.size() >> 8));
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Puts one type byte in front of the same kind of length. Type 0 with the value {0, 0, 0, 5}
// becomes 0, 0, 4, 0, 0, 0, 5.
void controlMessagesPutField(ControlMessagesBytes& out, uint8_t type, const ControlMessagesBytes& value) {
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(value.size() >> 8));
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// A Hello with the five given strings and protocol version 7, without typed fields.
ControlMessagesBytes controlMessagesHelloHead(const std::vector<std::string>& strings) {
  // The type byte must come first, because the reader takes the strings from offset 1.
  ControlMessagesBytes out{UTCMType_Hello};
  for (const auto& text : strings) controlMessagesPutString(out, text);
  // The protocol version is 32 bits wide and closes the fixed head, so typed fields can be
  // appended directly to the returned bytes.
  out.insert(out.end(), {0, 0, 0, 7});
  return out;
}

// Gives the fields values that differ from each other, so two swapped fields cannot compare equal
// after a round trip. The lengths of the five strings (1, 9, 3, 5 and 8) are also written into the
// offset sum of the field order test; change both together.
UTunHello controlMessagesFullHello() {
  UTunHello hello;
  hello.controlChannelVersion = "4";
  hello.productName = "Halvix OS";
  hello.productVersion = "3.1";
  hello.productBuildVersion = "31A42";
  hello.model = "Watch9,1";
  hello.pairingProtocolVersion = 9;
  hello.minCompatibilityVersion = 2;
  hello.maxCompatibilityVersion = 11;
  hello.instanceID = UTunControlUUID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  hello.capabilityFlags = 255;
  hello.serviceMinCompatibilityVersion = 3;
  // This is 36 characters of text, yet no typed field on the wire is longer than 16 bytes. The
  // identifier therefore travels in binary and has to come back as exactly this text, upper case
  // and hyphens included.
  hello.deviceUniqueID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  return hello;
}

}  // namespace

TEST(UTunControlHelloTest, BuiltHelloReadsBackWithEveryField) {
  const UTunHello sent = controlMessagesFullHello();
  const UTunControlBytes wire = UTunBuildHello(sent);
  ASSERT_EQ(wire[0], UTCMType_Hello);
  const UTunHelloReadResult read = UTunReadHello(wire);
  // An empty name means that no string failed to decode.
  EXPECT_TRUE(read.undecodableField.empty());
  const UTunHello& got = read.hello;
  EXPECT_EQ(got.controlChannelVersion, sent.controlChannelVersion);
  EXPECT_EQ(got.productName, sent.productName);
  EXPECT_EQ(got.productVersion, sent.productVersion);
  EXPECT_EQ(got.productBuildVersion, sent.productBuildVersion);
  EXPECT_EQ(got.model, sent.model);
  EXPECT_EQ(got.pairingProtocolVersion, 9u);
  EXPECT_EQ(got.minCompatibilityVersion, 2u);
  EXPECT_EQ(got.maxCompatibilityVersion, 11u);
  EXPECT_EQ(got.instanceID, sent.instanceID);
  EXPECT_EQ(got.capabilityFlags, std::optional<uint64_t>(255));
  EXPECT_EQ(got.serviceMinCompatibilityVersion, std::optional<uint16_t>(3));
  EXPECT_EQ(got.deviceUniqueID, sent.deviceUniqueID);
}

TEST(UTunControlHelloTest, TypedFieldsFollowInTheirFixedOrder) {
  const UTunControlBytes wire = UTunBuildHello(controlMessagesFullHello());
  // 1 + five strings (2 + n each) + 4, then the fields: type, 16-bit length, value.
  size_t offset = 1 + (2 + 1) + (2 + 9) + (2 + 3) + (2 + 5) + (2 + 8) + 4;
  std::vector<std::pair<uint8_t, size_t>> fields;
  // Continues while a whole three-byte field header is left, then jumps over header and value
  // together. A field whose length claims too much moves the offset past the end, which the
  // comparison after the loop catches just as it catches stray trailing bytes.
  while (offset + 3 <= wire.size()) {
    const size_t length = (size_t{wire[offset + 1]} << 8) | wire[offset + 2];
    fields.emplace_back(wire[offset], length);
    offset += 3 + length;
  }
  // The head takes 41 bytes, six field headers take 18 and the values 50, so the walk has to stop
  // at exactly 109.
  EXPECT_EQ(offset, wire.size());
  // Type 5 goes out between 2 and 3, so the order is not ascending. Comparing the whole sequence
  // pins both that order and the width of each value.
  const std::vector<std::pair<uint8_t, size_t>> expected{{0, 4}, {1, 4}, {2, 16}, {5, 16}, {3, 8}, {4, 2}};
  EXPECT_EQ(fields, expected);
}

TEST(UTunControlHelloTest, ReadingCasesOfOddHellos) {
  struct Case {
    const char* name;
    ControlMessagesBytes wire;
    std::optional<std::string> version;
    std::optional<std::string> productName;
    std::optional<std::string> model;
    uint32_t protocol;
    uint32_t minimum;
    std::optional<uint64_t> capability;
    // Name of the string whose bytes were not valid UTF-8. It stays empty when a string is merely
    // empty, missing or longer than the message.
    std::string undecodable;
  };
  // The head is taken by value, so each case extends its own copy. Fields are appended in list
  // order, which matters where a type occurs twice.
  auto withFields = [](ControlMessagesBytes head, std::vector<std::pair<uint8_t, ControlMessagesBytes>> fields) {
    for (auto& [type, value] : fields) controlMessagesPutField(head, type, value);
    return head;
  };
  // Ends right after the fifth string, without a protocol version, which must then read as 0 while
  // the strings are kept.
  ControlMessagesBytes onlyStrings{UTCMType_Hello};
  for (const char* text : {"4", "P", "1", "B", "M"}) controlMessagesPutString(onlyStrings, text);
  // The model's length claims 40 bytes and 3 follow: it and everything after are absent.
  ControlMessagesBytes modelOverrun{UTCMType_Hello};
  for (const char* text : {"4", "P", "1", "B"}) controlMessagesPutString(modelOverrun, text);
  modelOverrun.insert(modelOverrun.end(), {0, 40, 'M', 'o', 'd'});
  ControlMessagesBytes badProduct{UTCMType_Hello};
  controlMessagesPutString(badProduct, "4");
  // The length of 2 fits the message, but 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot
  // continue. Only the decoding can fail here, not the bounds check.
  badProduct.insert(badProduct.end(), {0, 2, 0xc3, 0x28});

  // An empty string is expected as absent, not as an empty text. Type 3 needs eight bytes: four
  // bytes alone give 0, but after a valid 0x81 they leave 0x81 in place. Type 9 is unknown and is
  // stepped over by its length of 2, so the type 0 field behind it still sets the minimum to 6.
  const std::vector<Case> cases{
      {"empty product name keeps the rest",
       withFields(controlMessagesHelloHead({"4", "", "1", "B", "M"}), {{0, {0, 0, 0, 5}}, {3, {0, 0, 0, 0, 0, 0, 0, 0x80}}}),
       "4", std::nullopt, "M", 7, 5, 0x80, ""},
      {"exactly the five strings", onlyStrings, "4", "P", "M", 0, 0, std::nullopt, ""},
      {"capability of 4 bytes is 0", withFields(controlMessagesHelloHead({"4", "P", "1", "B", "M"}), {{3, {0, 0, 0, 9}}}),
       "4", "P", "M", 7, 0, 0, ""},
      {"capability of 4 bytes keeps an earlier one",
       withFields(controlMessagesHelloHead({"4", "P", "1", "B", "M"}),
                  {{3, {0, 0, 0, 0, 0, 0, 0, 0x81}}, {3, {0, 0, 0, 9}}}),
       "4", "P", "M", 7, 0, 0x81, ""},
      {"unknown field skipped", withFields(controlMessagesHelloHead({"4", "P", "1", "B", "M"}), {{9, {1, 2}}, {0, {0, 0, 0, 6}}}),
       "4", "P", "M", 7, 6, std::nullopt, ""},
      {"model overrun", modelOverrun, "4", "P", std::nullopt, 0, 0, std::nullopt, ""},
      {"product name not UTF-8", badProduct, "4", std::nullopt, std::nullopt, 0, 0, std::nullopt, "productName"},
      {"no version", controlMessagesHelloHead({"", "P", "1", "B", "M"}), std::nullopt, "P", "M", 7, 0, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UTunHelloReadResult read = UTunReadHello(c.wire);
    EXPECT_EQ(read.hello.controlChannelVersion, c.version);
    EXPECT_EQ(read.hello.productName, c.productName);
    EXPECT_EQ(read.hello.model, c.model);
    EXPECT_EQ(read.hello.pairingProtocolVersion, c.protocol);
    EXPECT_EQ(read.hello.minCompatibilityVersion, c.minimum);
    EXPECT_EQ(read.hello.capabilityFlags, c.capability);
    EXPECT_EQ(read.undecodableField, c.undecodable);
  }
}

TEST(UTunControlHelloTest, EveryTruncationOfAHelloReadsWithoutOverrun) {
  const UTunControlBytes wire = UTunBuildHello(controlMessagesFullHello());
  // Runs from the empty message up to and including the complete one, so cuts fall inside the
  // head, inside field headers and inside values.
  for (size_t length = 0; length <= wire.size(); ++length) {
    const UTunControlBytes cut(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(length));
    const UTunHelloReadResult read = UTunReadHello(cut);
    if (length < wire.size()) {
      // This field is written last, so losing even one byte leaves its two-byte value incomplete,
      // and a partial value must not be reported.
      EXPECT_FALSE(read.hello.serviceMinCompatibilityVersion.has_value()) << length;
    }
  }
}

TEST(UTunControlEncryptMessageTest, FlagsSayWhetherThePeerIsKnownPaired) {
  // The byte after the type is 1 in both messages and gains the bit 2 when the peer is known to be
  // paired, giving 3.
  EXPECT_EQ(createEncryptControlChannelMessage(false), (UTunControlBytes{11, 1}));
  EXPECT_EQ(createEncryptControlChannelMessage(true), (UTunControlBytes{11, 3}));
}

TEST(UTunControlOTRMessageTest, NegotiationRoundTripsAndRefusesBrokenOnes) {
  const auto built = UTunBuildOTRNegotiation("tok", 0x01020304, ControlMessagesBytes{9, 8, 7});
  ASSERT_TRUE(built);
  // Type, version 1, token length and token, 32-bit count, data length and data. The four count
  // bytes all differ, so a wrong byte order would show.
  EXPECT_EQ(*built, (UTunControlBytes{10, 1, 0, 3, 't', 'o', 'k', 1, 2, 3, 4, 0, 3, 9, 8, 7}));
  const auto read = UTunReadOTRNegotiation(*built);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token, std::optional<std::string>("tok"));
  EXPECT_EQ(read->negotiationCount, 0x01020304u);
  EXPECT_EQ(read->negotiationData, (UTunControlBytes{9, 8, 7}));

  // Building refuses an empty token, although the reader accepts a message that has none.
  EXPECT_FALSE(UTunBuildOTRNegotiation("", 1, ControlMessagesBytes{1}));
  // The last packet of a negotiation carries no data and must still go out.
  const auto finished = UTunBuildOTRNegotiation("tok", 7, ControlMessagesBytes{});
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, (UTunControlBytes{10, 1, 0, 3, 't', 'o', 'k', 0, 0, 0, 7, 0, 0}));
  const auto finishedRead = UTunReadOTRNegotiation(*finished);
  ASSERT_TRUE(finishedRead);
  EXPECT_TRUE(finishedRead->negotiationData.empty());

  // An empty token: the count is read at offset 4.
  const auto noToken = UTunReadOTRNegotiation(UTunControlBytes{10, 1, 0, 0, 0, 0, 0, 5, 0, 1, 0xaa});
  ASSERT_TRUE(noToken);
  EXPECT_FALSE(noToken->token);
  EXPECT_EQ(noToken->negotiationCount, 5u);

  struct Refused {
    const char* name;
    UTunControlBytes wire;
  };
  // Each message breaks one rule. In the one with 0xff, which never occurs in UTF-8, the count and
  // data length after the token are well formed, so the token's text is the only reason to refuse
  // it.
  const std::vector<Refused> refused{
      {"version 2", {10, 2, 0, 0, 0, 0, 0, 5, 0, 0}},
      {"token past the end", {10, 1, 0, 9, 't', 'o'}},
      {"token not UTF-8", {10, 1, 0, 1, 0xff, 0, 0, 0, 1, 0, 0}},
      {"data past the end", {10, 1, 0, 0, 0, 0, 0, 1, 0, 4, 1}},
      {"ends inside the count", {10, 1, 0, 0, 0, 0}},
  };
  for (const Refused& r : refused) EXPECT_FALSE(UTunReadOTRNegotiation(r.wire)) << r.name;
}

TEST(UTunControlOTRMessageTest, SuspendTokenPastTheEndIsNoToken) {
  const auto built = UTunBuildSuspendOTRNegotiation("abc");
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, (UTunControlBytes{12, 1, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(UTunReadSuspendOTRNegotiation(*built)->token, std::optional<std::string>("abc"));
  // The length claims 9 bytes and one follows. The negotiation reader refuses such a token, but
  // here the message is still accepted and just has no token, so the optional result is set while
  // its token is not.
  const auto pastEnd = UTunReadSuspendOTRNegotiation(UTunControlBytes{12, 1, 0, 9, 'a'});
  ASSERT_TRUE(pastEnd);
  EXPECT_FALSE(pastEnd->token);
  EXPECT_FALSE(UTunReadSuspendOTRNegotiation(UTunControlBytes{12, 3, 0, 0}));
  // A token that lies within the message but is not UTF-8 refuses the whole message, unlike one
  // that runs past the end.
  EXPECT_FALSE(UTunReadSuspendOTRNegotiation(UTunControlBytes{12, 1, 0, 1, 0xfe}));
}

TEST(UTunControlCompressionMessageTest, RequestAndResponseRoundTripAndCheckTheirSize) {
  UTunCompressionMessage request{"local-guid", "remote-guid", "acct", "svc", "stream", 4, 17, 0x11223344, 0x55667788};
  const auto wire = UTunBuildCompressionRequest(request);
  ASSERT_TRUE(wire);
  // The fixed header takes 23 bytes and the five strings add 34 without terminators, 57 in all.
  EXPECT_EQ(wire->size(), 23u + 10 + 11 + 4 + 3 + 6);
  const auto read = UTunReadCompressionRequest(*wire);
  ASSERT_EQ(read.error, UTunCompressionReadError::none);
  EXPECT_EQ(read.message.localConnectionGUID, "local-guid");
  EXPECT_EQ(read.message.streamName, "stream");
  EXPECT_EQ(read.message.requestCount, 4);
  EXPECT_EQ(read.message.cid, 17);
  EXPECT_EQ(read.message.startSequence, 0x11223344u);
  EXPECT_EQ(read.message.startAcknowledgement, 0x55667788u);

  const auto response = UTunBuildCompressionResponse(request);
  ASSERT_TRUE(response);
  // The response is built from the same struct but has a header ten bytes shorter, so the same
  // strings give 47 bytes.
  EXPECT_EQ(response->size(), 13u + 10 + 11 + 4 + 3 + 6);
  const auto readResponse = UTunReadCompressionResponse(*response);
  ASSERT_EQ(readResponse.error, UTunCompressionReadError::none);
  EXPECT_EQ(readResponse.message.remoteConnectionGUID, "remote-guid");
  EXPECT_EQ(readResponse.message.requestCount, 4);

  // The size must match the header and string lengths exactly: one byte less and one byte more are
  // both refused.
  auto cut = *wire;
  cut.pop_back();
  EXPECT_EQ(UTunReadCompressionRequest(cut).error, UTunCompressionReadError::sizeMismatch);
  auto longer = *wire;
  longer.push_back('x');
  EXPECT_EQ(UTunReadCompressionRequest(longer).error, UTunCompressionReadError::sizeMismatch);
  // Ten bytes are too few even for the first size check, which is why this error differs from the
  // one for 15 bytes.
  EXPECT_EQ(UTunReadCompressionRequest(UTunControlBytes(10, 0)).error, UTunCompressionReadError::headerTooShort);
  // A header of 11 to 22 bytes is refused by its size, before any field is read.
  EXPECT_EQ(UTunReadCompressionRequest(UTunControlBytes(15, 0)).error, UTunCompressionReadError::sizeMismatch);
  auto badString = *wire;
  // Offset 23 is the first byte after the fixed header, here the 'l' of "local-guid". Overwriting
  // it keeps the size valid, so the reader gets as far as decoding and can name the string that
  // failed.
  badString[23] = 0xff;
  const auto undecodable = UTunReadCompressionRequest(badString);
  EXPECT_EQ(undecodable.error, UTunCompressionReadError::undecodableString);
  EXPECT_EQ(undecodable.undecodableName, "localConnectionGUID");
}
