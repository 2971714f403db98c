// The client-info readers and writers, the conference ID's hex both ways, call types and the
// small dictionary builders.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "platform/strings/Base64Data.h"

namespace {

// Raw bytes, as opposed to the base64 text that the readers also take. The list is taken by value
// and moved into the Data, so a braced list at the call site is enough.
hvx::Value invitationCodecsBytes(std::vector<uint8_t> bytes) { return hvx::Value(hvx::Data(std::move(bytes))); }

// Client info with exactly one key, so a result can come from no other field. A reader that looked
// up the wrong key would find nothing and the test would fail.
HVXInvitationClientInfo invitationCodecsInfo(const char* key, hvx::Value value) {
  return hvx::Value(hvx::ValueDictionary{{key, std::move(value)}});
}

}  // namespace

TEST(InvitationFieldCodecs, SessionIDReadsLittleEndianWords) {
  struct Case {
    const char* name;
    hvx::Value value;
    std::optional<uint32_t> expected;
  };
  // The first byte is the lowest: {0x2a, 0x01} is 42 + 1 * 256 = 298, and a fourth byte of 0x80
  // sets bit 31, giving 2147483648 + 1, which only fits an unsigned word. Empty bytes still count
  // as a value of 0, while text that can't be decoded gives no value.
  const std::vector<Case> cases = {
      {"four bytes", invitationCodecsBytes({0x2a, 0, 0, 0}), 42},
      {"two bytes fill the low bytes", invitationCodecsBytes({0x2a, 0x01}), 298},
      {"top bit set", invitationCodecsBytes({0x01, 0, 0, 0x80}), 2147483649u},
      {"longer field cut after four bytes", invitationCodecsBytes({1, 0, 0, 0, 0xff}), 1},
      {"empty bytes", invitationCodecsBytes({}), 0},
      {"base64 text", hvx::Value(PXStringFromBaseData({0x07, 0, 0, 0})), 7},
      {"text that is not base64", hvx::Value("%%%"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = HVXInvitationClientInfoGetSessionID(invitationCodecsInfo("s", c.value));
    // Holds for the "%%%" row too: undecodable text is an absent value and not an error, unlike a
    // field of the wrong kind.
    EXPECT_FALSE(read.error.has_value());
    EXPECT_EQ(read.value, c.expected);
  }
}

TEST(InvitationFieldCodecs, FlagsAndMissingFields) {
  EXPECT_TRUE(HVXInvitationClientInfoGetHasReinitiateCapability(invitationCodecsInfo("h", invitationCodecsBytes({1})))
                  .value);
  // The key is there but its bytes are all zero, so the flag follows the number stored and not the
  // mere presence of the key.
  EXPECT_FALSE(HVXInvitationClientInfoGetIsReinitiate(invitationCodecsInfo("r", invitationCodecsBytes({0, 0, 0, 0})))
                   .value);
  // A missing flag reads as plain false, where the session ID and audio-only readers give no
  // value.
  EXPECT_FALSE(HVXInvitationClientInfoGetIsReinitiate(hvx::Value(hvx::ValueDictionary{})).value);

  // No client info at all: every field missing, and no error.
  const HVXInvitationClientInfo none;
  EXPECT_FALSE(HVXInvitationClientInfoGetSessionID(none).value.has_value());
  EXPECT_FALSE(HVXInvitationClientInfoGetAudioOnly(none).value.has_value());
  EXPECT_FALSE(HVXInvitationClientInfoGetKeyExchangeData(none).value.has_value());
  EXPECT_FALSE(HVXInvitationClientInfoGetIsReinitiate(none).value);
  EXPECT_FALSE(HVXInvitationClientInfoGetHasReinitiateCapability(none).error.has_value());
}

TEST(InvitationFieldCodecs, FieldsOfTheWrongKindAreErrors) {
  // The session ID has to come as bytes or base64 text; even a number that would fit is refused.
  EXPECT_TRUE(HVXInvitationClientInfoGetSessionID(invitationCodecsInfo("s", hvx::Value(42))).error.has_value());
  EXPECT_TRUE(HVXInvitationClientInfoGetHasReinitiateCapability(
                  invitationCodecsInfo("h", hvx::Value(hvx::Value::Array{})))
                  .error.has_value());
  // The client info as a whole is of the wrong kind here. That is an error, while client info that
  // is absent altogether is not.
  EXPECT_TRUE(HVXInvitationClientInfoGetAudioOnly(hvx::Value("not a dictionary")).error.has_value());
  // "k" of another kind is handed back as it is.
  const auto key = HVXInvitationClientInfoGetKeyExchangeData(invitationCodecsInfo("k", hvx::Value(5)));
  EXPECT_FALSE(key.error.has_value());
  EXPECT_EQ(key.value, hvx::Value(5));
  // Text under "k" is taken as base64, so "AQI=" becomes the bytes 1 and 2.
  EXPECT_EQ(HVXInvitationClientInfoGetKeyExchangeData(invitationCodecsInfo("k", hvx::Value("AQI="))).value,
            invitationCodecsBytes({1, 2}));
}

TEST(InvitationFieldCodecs, WritersLayOutFourBytesAndSkipWhatIsMissing) {
  hvx::ValueDictionary info;
  HVXInvitationClientInfoSetSessionID(258, &info);
  // 258 is 1 * 256 + 2, so the low byte 2 comes first and two zero bytes fill the field up to
  // four.
  EXPECT_EQ(*info.find("s"), invitationCodecsBytes({0x02, 0x01, 0, 0}));
  HVXInvitationClientInfoSetAudioOnly(std::nullopt, &info);
  // A missing audio-only value is still written, as a zero word. The reinitiate flag and the key
  // data below leave their keys out instead.
  EXPECT_EQ(*info.find("a"), invitationCodecsBytes({0, 0, 0, 0}));
  HVXInvitationClientInfoSetIsReinitiate(std::nullopt, &info);
  HVXInvitationClientInfoSetKeyExchangeData(std::nullopt, &info);
  EXPECT_FALSE(info.contains("r"));
  EXPECT_FALSE(info.contains("k"));
  EXPECT_FALSE(info.contains("kv"));
  HVXInvitationClientInfoSetHasReinitiateCapability(1, &info);
  HVXInvitationClientInfoSetKeyExchangeData(hvx::Data{9, 9}, &info);
  EXPECT_EQ(*info.find("k"), invitationCodecsBytes({9, 9}));
  // "kv" holds a plain number, not a four-byte field like the session ID.
  EXPECT_EQ(*info.find("kv"), hvx::Value(1));
  // A null dictionary must be tolerated. Nothing is asserted on this line; the test only has to
  // get past it.
  HVXInvitationClientInfoSetSessionID(1, nullptr);

  // What the writers write, the readers read back.
  const HVXInvitationClientInfo written = hvx::Value(info);
  EXPECT_EQ(HVXInvitationClientInfoGetSessionID(written).value, 258u);
  EXPECT_TRUE(HVXInvitationClientInfoGetHasReinitiateCapability(written).value);
  // "r" was skipped above, so this reads a missing key.
  EXPECT_FALSE(HVXInvitationClientInfoGetIsReinitiate(written).value);
}

TEST(InvitationFieldCodecs, ConferenceIDIsAnExactInverseOfTheToken) {
  // The fixed seed gives the same tokens in every run, so a failure can be repeated.
  std::mt19937 random(125);
  for (int round = 0; round < 64; ++round) {
    // Lengths run from 1 to 32, each tried twice over the 64 rounds. An empty token is not among
    // them.
    hvx::Data token(static_cast<size_t>(1 + round % 32));
    for (uint8_t& byte : token) byte = static_cast<uint8_t>(random());
    const std::string conferenceID = HVXInvitationHexStringFromData(token);
    EXPECT_EQ(HVXInvitationDataFromHexString(conferenceID), token) << conferenceID;
  }
  // Digits are upper case and each byte takes two, so the leading zero of 0x0a stays. Without it
  // the text would have an odd length and could not be read back.
  EXPECT_EQ(HVXInvitationHexStringFromData({0x0a, 0xbc}), "0ABC");
  // "ABC" leaves half a byte over and "0G" has a digit outside hex. "0x12" has an even length, so
  // it must fail on its prefix, and a leading blank is not skipped either.
  for (const char* bad : {"ABC", "0G", "0x12", " 12"}) {
    EXPECT_FALSE(HVXInvitationDataFromHexString(bad).has_value()) << bad;
  }
}

TEST(InvitationFieldCodecs, TopicsCallTypesPersonsAndPeerPairs) {
  EXPECT_TRUE(HVXInvitationTopicIsAudio(std::string(kHVXInvitationAudioTopic)));
  EXPECT_FALSE(HVXInvitationTopicIsAudio(std::string(kHVXInvitationVideoTopic)));
  EXPECT_FALSE(HVXInvitationTopicIsAudio(std::nullopt));
  EXPECT_EQ(HVXInvitationCallTypeForVideo(true), 0);
  EXPECT_EQ(HVXInvitationCallTypeForVideo(false), 1);
  // 3 and -1 lie just outside the named types on either side, and both fall back to "unknown".
  for (const auto& [type, name] : std::vector<std::pair<int64_t, std::string>>{
           {0, "video"}, {1, "audio"}, {2, "invitation"}, {3, "unknown"}, {-1, "unknown"}}) {
    EXPECT_EQ(HVXInvitationCallTypeName(type), name);
  }
  EXPECT_EQ(HVXInvitationPersonWithID("peer"), (hvx::ValueDictionary{{"HVXPersonID", hvx::Value("peer")}}));
  // Without an ID the key is left out, so the result is an empty dictionary and not one with an
  // empty ID.
  EXPECT_TRUE(HVXInvitationPersonWithID(std::nullopt).empty());

  const hvx::Value::Array full = HVXInvitationPeerPairList(hvx::Value("peer"), hvx::Data{1});
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0], hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("peer")}, {"push-token", invitationCodecsBytes({1})}}));
  EXPECT_EQ(HVXInvitationPeerPairList(hvx::Value("peer"), std::nullopt)[0],
            hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("peer")}}));
  // A token without a peer ID is dropped, yet the list still has its one entry, now an empty
  // dictionary. Code that counts entries therefore can't tell whether a peer was named.
  EXPECT_EQ(HVXInvitationPeerPairList(std::nullopt, hvx::Data{1})[0], hvx::Value(hvx::ValueDictionary{}));
}
