// The credentials protocol's container and tables: a message travels gzip-compressed and is read
// compressed or plain; a member that inflates past the cap, a broken member and bytes that are no
// dictionary are refused; the command reads as an unsigned 32-bit number or 0; log lines never
// show the password or token; each command's description name and transport row.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialTransport.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/gzip/Gzip.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/messaging/QJCoding.h"

namespace {

using hvx::Value;

// The sample nests an array of strings, so that a round trip covers more than flat values.
hvx::ValueDictionary credMsgSample() {
  return hvx::ValueDictionary{{std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{17})},
                              {std::string(HVXRemoteCredentialKeyUniqueID), Value("0A1B2C3D-0000-4000-8000-000000000001")},
                              {std::string(HVXRemoteCredentialKeyServiceTypes),
                               Value(Value::Array{Value("com.vexlo.torvik"), Value("com.vexlo.qvt")})}};
}

}  // namespace

// Encoding compresses, but decoding looks at the data itself and takes either form. The second
// decode gets the bare encoded dictionary without the gzip layer.
TEST(CredentialsMessageCodecTest, AMessageTravelsCompressedAndIsReadCompressedOrPlain) {
  const hvx::ValueDictionary message = credMsgSample();
  std::optional<hvx::Data> data = HVXRemoteCredentialEncodeMessage(message);
  ASSERT_TRUE(data);
  EXPECT_TRUE(hvx::_PXIsGzippedData(*data));
  EXPECT_EQ(HVXRemoteCredentialDecodeMessage(*data), message);
  EXPECT_EQ(HVXRemoteCredentialDecodeMessage(*QJEncodeDictionary(message)), message);
}

TEST(CredentialsMessageCodecTest, WhatIsNoBoundedDictionaryIsRefused) {
  // One byte over the cap, yet as zeros it compresses to very little. The limit therefore has to
  // hold for the inflated size and not for the size received.
  hvx::Data bomb(kHVXRemoteCredentialMaxMessageBytes + 1, 0);
  // The blob alone is exactly as large as the cap, and encoding it as a dictionary adds more
  // bytes, so the result is over. It is otherwise well formed, which leaves size as the reason for
  // refusal.
  hvx::ValueDictionary big{{"blob", Value(hvx::Data(kHVXRemoteCredentialMaxMessageBytes, 7))}};
  const hvx::Data encodedBig = *QJEncodeDictionary(big);
  hvx::Data truncated = *HVXRemoteCredentialEncodeMessage(credMsgSample());
  // A gzip member ends in eight bytes, a checksum and then the length. Cutting four removes the
  // length, so the member is incomplete although its compressed data is whole.
  truncated.resize(truncated.size() - 4);
  struct RefusedCase {
    const char* name;
    hvx::Data data;
  };
  // The encoded array decompresses and decodes without trouble and is refused only because its top
  // level is not a dictionary.
  const std::vector<RefusedCase> cases{
      {"zeros inflating past the cap", *hvx::gzip::compress(bomb)},
      {"a dictionary inflating past the cap", *hvx::gzip::compress(encodedBig)},
      {"a plain dictionary past the cap", encodedBig},
      {"a truncated member", truncated},
      {"an encoded array", *hvx::gzip::compress(*QJEncodeArray(Value::Array{Value("x")}))},
      {"text", hvx::Data{'h', 'e', 'l', 'l', 'o'}},
      {"nothing", hvx::Data{}},
  };
  for (const RefusedCase& row : cases) {
    EXPECT_FALSE(HVXRemoteCredentialDecodeMessage(row.data)) << row.name;
  }
}

TEST(CredentialsMessageCodecTest, TheCommandIsAnUnsigned32BitNumberOrZero) {
  const std::string key(HVXRemoteCredentialKeyCommand);
  struct CommandCase {
    std::optional<Value> value;
    uint32_t command;
  };
  // Only integer values within 0 to 0xFFFFFFFF count. The text "7", the boolean and the
  // floating-point 7.0 are not converted, and an absent key reads as 0, which is no command.
  const std::vector<CommandCase> cases{
      {Value(uint64_t{13}), 13},        {Value(int64_t{5}), 5},          {std::nullopt, 0},
      {Value(int64_t{-3}), 0},          {Value(uint64_t{0xFFFFFFFF}), 0xFFFFFFFF},
      {Value(uint64_t{0x100000000}), 0}, {Value("7"), 0},               {Value(true), 0},
      {Value(7.0), 0},
  };
  for (const CommandCase& row : cases) {
    hvx::ValueDictionary message;
    if (row.value) message.set(key, *row.value);
    EXPECT_EQ(HVXRemoteCredentialMessageCommand(message), row.command)
        << (row.value ? row.value->description() : "absent");
  }
}

TEST(CredentialsMessageCodecTest, TheLoggedMessageLeavesThePasswordOrTokenOut) {
  hvx::ValueDictionary response = credMsgSample();
  response.set(std::string(HVXRemoteCredentialKeyPasswordOrToken), Value("s3cret-token"));
  const std::string shown = HVXRemoteCredentialLoggableMessage(response).description();
  EXPECT_EQ(shown.find("s3cret-token"), std::string::npos);
  // Another value of the message must still be shown, otherwise an empty description would pass
  // the check above.
  EXPECT_NE(shown.find("com.vexlo.qvt"), std::string::npos);
}

TEST(CredentialsMessageCodecTest, EachCommandHasItsDescriptionAndTransport) {
  EXPECT_EQ(HVXRemoteCredentialKeyServiceTypes, "serviceTypes");
  // One name serves a request and its response, so nine names cover 18 commands. The index is
  // (command - 1) / 2: 11 and 12 both give 5, the device information name.
  const std::vector<const char*> names{
      "HVXRemoteCredentialCommandFetchPassword",     "HVXRemoteCredentialCommandFetchAuthToken",
      "HVXRemoteCredentialCommandRequestPassword",   "HVXRemoteCredentialCommandRequestAuthToken",
      "HVXRemoteCredentialCommandFetchQLPX",         "HVXRemoteCredentialCommandRequestDeviceInfo",
      "HVXRemoteCredentialCommandRequestIDStatus",   "HVXRemoteCredentialCommandAccountSyncMessage",
      "HVXRemoteCredentialCommandFetchRA"};
  for (uint32_t command = 1; command <= 18; ++command) {
    SCOPED_TRACE(command);
    EXPECT_EQ(HVXRemoteCredentialCommandDescription(command), names[(command - 1) / 2]);
    std::optional<HVXRemoteCredentialTransport> row = HVXRemoteCredentialTransportForCommand(command);
    ASSERT_TRUE(row);
    // Both directions of the device information exchange use the pairing path. The other special
    // options belong to the request alone: 14 has the ordinary time-out and 12 has no queue-one
    // identifier.
    const bool pairing = command == 11 || command == 12;
    EXPECT_EQ(row->path == HVXRemoteCredentialPath::pairing, pairing);
    EXPECT_EQ(row->timeout, command == 13 ? 15.0 : HVXMaxMessageTimeout);
    EXPECT_EQ(row->forcesUniqueIDAsIdentifier, command == 13);
    EXPECT_EQ(row->queueOneIdentifier.has_value(), command == 11);
  }
  // Just below the range, just above it and the largest value of the type: each gives an empty
  // result instead of some default row.
  for (uint32_t command : {0u, 19u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(HVXRemoteCredentialCommandDescription(command));
    EXPECT_FALSE(HVXRemoteCredentialTransportForCommand(command));
  }
}
