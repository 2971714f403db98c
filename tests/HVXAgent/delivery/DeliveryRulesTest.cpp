/*
 * Checks the decisions behind a send as plain functions, with no server or engine: how large a
 * chunk's payload may be, when a payload becomes an attachment, how a server result becomes a
 * completion code, which device tokens are picked, and what the attachment dictionaries contain.
 * The size and result rules are run over tables of inputs. The token tests fill a peer table, pass
 * it by pointer in a request together with a property callback, and read the picks, skips and
 * reported IDs from the returned selection. The tests share no state, since gtest builds a new
 * fixture object for each one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/delivery/controller/AttachmentPointer.h"
#include "HVXAgent/delivery/controller/DeliveryPayloadRules.h"
#include "HVXAgent/delivery/controller/DeliveryTokenSelection.h"
#include "platform/strings/TokenURIs.h"

namespace {

using hvx::delivery::maxPayloadSize;
using hvx::delivery::selectDestinationTokens;
using hvx::delivery::TokenSelection;
using hvx::delivery::TokenSelectionRequest;

TEST(DeliveryPayloadRulesTest, TheChunkPayloadLimitFollowsTheDeliveryLimits) {
  struct Case {
    int64_t s;
    bool large;
    int64_t m;
  };
  // The rows fit four fifths of the smaller of s - 1000 and 60 % of s, rounded down, where `large`
  // drops the 60 %. For 4096 that is 2457 and so 1965, or with `large` 3096 and so 2476. For 2000
  // the flag changes nothing: 1000 is below 1200 and both rows give 800.
  const Case cases[] = {{4096, false, 1965}, {4096, true, 2476}, {2000, false, 800},
                        {2000, true, 800},   {10000, false, 4800}, {10000, true, 7200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.s) + (c.large ? " large" : ""));
    EXPECT_EQ(maxPayloadSize(c.s, 0, c.large), c.m);
  }
  // The large limit counts only when the send may use it and it is larger.
  EXPECT_EQ(maxPayloadSize(4096, 10000, true), 7200);
  EXPECT_EQ(maxPayloadSize(4096, 10000, false), 1965);
  // The order of the two limits does not matter once the flag is set: the larger one counts, and
  // 9000 times four fifths is 7200.
  EXPECT_EQ(maxPayloadSize(10000, 4096, true), 7200);
}

// Limits from a push server may be anything: the rule stays defined and never goes below 0.
TEST(DeliveryPayloadRulesTest, TheChunkPayloadLimitOfAnyServerLimitIsASize) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Computed from the cap instead of written out, so the huge limits below are held to whatever
  // the cap itself yields.
  const int64_t largest = maxPayloadSize(hvx::delivery::kLargestPushLimit, 0, false);
  struct Case {
    int64_t s;
    int64_t m;
  };
  // The extremes are there because signed overflow is undefined in C++. At the low end 1000 leaves
  // nothing and gives 0, while 1500 leaves 500 and gives 400.
  const Case cases[] = {{kMin, 0}, {-1, 0}, {0, 0},     {1, 0},          {999, 0},       {1000, 0},
                        {1500, 400}, {524288, 251657}, {kMax, largest}, {kMax - 1, largest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(maxPayloadSize(c.s, 0, false), c.m);
    // The same limits go in as the large limit too, with and without an equal normal one, because
    // that argument comes from a server as well.
    EXPECT_GE(maxPayloadSize(c.s, c.s, true), 0);
    EXPECT_GE(maxPayloadSize(0, c.s, true), 0);
  }
}

TEST(DeliveryPayloadRulesTest, APayloadOfTheLimitGoesAsAnAttachmentButNeverAPointer) {
  const int64_t m = maxPayloadSize(4096, 0, false);
  // The limit itself already counts as too large: m goes as an attachment, m - 1 does not.
  EXPECT_TRUE(hvx::delivery::sendsAsAttachment(100, m, m, false));
  EXPECT_FALSE(hvx::delivery::sendsAsAttachment(100, m - 1, m, false));
  // The last argument forces an attachment whatever the size, here for a single byte.
  EXPECT_TRUE(hvx::delivery::sendsAsAttachment(100, 1, m, true));
  EXPECT_TRUE(hvx::delivery::sendsAsAttachment(std::nullopt, m, m, false));
  // Without a payload there is nothing to upload, whatever the command.
  EXPECT_FALSE(hvx::delivery::sendsAsAttachment(100, std::nullopt, m, false));
  // 104 is the command of the pointer message. It overrides both the size and the forcing flag,
  // since a pointer sent as an attachment would need another pointer.
  EXPECT_FALSE(hvx::delivery::sendsAsAttachment(104, m * 10, m, false));
  EXPECT_FALSE(hvx::delivery::sendsAsAttachment(104, m, m, true));
}

TEST(DeliveryPayloadRulesTest, ServerResultsMapToSuccessOrFailure) {
  for (int64_t code : {0, 1, 1002, 1003}) EXPECT_EQ(hvx::delivery::sendCodeForServerResult(code), 0) << code;
  // Codes without a meaning of their own, such as 7000 or -1, fail like the rest. 5032 is the
  // answer the bad-signature test makes hvx-pushd give.
  for (int64_t code : {2, 1001, 1004, 7000, -1, 5032}) EXPECT_EQ(hvx::delivery::sendCodeForServerResult(code), 2) << code;
}

// All 32 bytes are equal, so the first one identifies the token; the property callback below
// relies on that.
hvx::Data token(uint8_t byte) { return hvx::Data(32, byte); }

// The ID depends on the URI as well as the token, so one token under two URIs has two IDs. The
// helper's result is dereferenced unchecked and has to hold a value.
std::string idOf(uint8_t byte, const std::string& uri) { return *HVXCopyIDForTokenWithURI(token(byte), uri); }

class TokenSelectionTest : public ::testing::Test {
 protected:
  // The three lists are parallel: one index is one device. Session token and expiry are derived
  // from the token's byte, so 2 gets {2, 2} and 1002, and a selection that mixed up indices would
  // show.
  void add(const std::string& uri, std::vector<uint8_t> tokens) {
    hvx::PeerSessionTokens& devices = table_[uri];
    for (uint8_t t : tokens) {
      devices.pushTokens.push_back(token(t));
      devices.sessionTokens.push_back(hvx::Data{t, t});
      devices.expireDates.push_back(hvx::Date{1000.0 + t});
    }
  }

  // The request points at `table_` and does not own it. `properties` may be null for no rules, and
  // `report` stands for whether the caller has a will-send callback.
  TokenSelection select(bool onePerToken, const HVXRegistrationProperties* properties, bool report) {
    TokenSelectionRequest request;
    request.table = &table_;
    request.onePerToken = onePerToken;
    request.properties = properties;
    request.report = report;
    request.hasProperty = [this](const std::string& property, const std::string&, const hvx::Data& t) {
      // Counts the questions so a test can pin how often the rules are asked. The answer ignores
      // the URI and depends on the property and the token's first byte.
      ++propertyQuestions_;
      return has_.count({property, t[0]}) > 0;
    };
    return selectDestinationTokens(request);
  }

  hvx::PeerSessionTokensByURI table_;
  std::set<std::pair<std::string, uint8_t>> has_;
  int propertyQuestions_ = 0;
};

TEST_F(TokenSelectionTest, ATokenTwiceInOneURIIsPickedOnceAndEverySkipCountsOnce) {
  add("mailto:a@example.com", {1, 2, 1});
  TokenSelection selection = select(false, nullptr, true);
  EXPECT_EQ(selection.totalDestinations, 3u);
  ASSERT_EQ(selection.picked.size(), 2u);
  EXPECT_EQ(selection.skippedCount, 1u);
  // There is one step per token looked at, skipped ones included, so the repeat is found at index
  // 2.
  ASSERT_EQ(selection.steps.size(), 3u);
  EXPECT_FALSE(selection.steps[2].picked);
  EXPECT_EQ(selection.picked[1].sessionToken, (hvx::Data{2, 2}));
  EXPECT_EQ(selection.picked[1].expireDate, hvx::Date{1002.0});
  EXPECT_EQ(selection.pickedIDs, (std::vector<std::string>{idOf(1, "mailto:a@example.com"),
                                                           idOf(2, "mailto:a@example.com")}));
  // Skipped as a repeat, not by a property: not in the skipped list.
  EXPECT_TRUE(selection.skippedIDs.empty());
}

TEST_F(TokenSelectionTest, OnePerTokenPicksATokenSharedByTwoURIsForTheFirstURIOnly) {
  add("mailto:a@example.com", {1, 2});
  add("mailto:b@example.com", {2, 3});
  TokenSelection each = select(false, nullptr, false);
  // Token 2 stands under both URIs. Without the flag that is four picks; with it, 1 and 2 go to a
  // and just 3 is left for b, at index 2.
  EXPECT_EQ(each.picked.size(), 4u);
  TokenSelection once = select(true, nullptr, false);
  ASSERT_EQ(once.picked.size(), 3u);
  EXPECT_EQ(once.skippedCount, 1u);
  EXPECT_EQ(once.picked[2].uri, "mailto:b@example.com");
  EXPECT_EQ(once.picked[2].pushToken, token(3));
  // Without a will-send callback nothing is reported.
  EXPECT_TRUE(once.pickedIDs.empty());
}

TEST_F(TokenSelectionTest, RegistrationPropertiesSkipAndReport) {
  add("mailto:a@example.com", {1, 2, 3});
  // Token 1 has what is required and 3 does too, while 2 also has the unwanted property and is
  // skipped for it. "nice" is merely reported and decides nothing.
  has_ = {{"need", 1}, {"need", 2}, {"unwanted", 2}, {"nice", 3}, {"need", 3}};
  HVXRegistrationProperties properties;
  properties.requireAll = std::vector<std::string>{"need"};
  properties.lackAll = std::vector<std::string>{"unwanted"};
  properties.interesting = std::vector<std::string>{"nice"};
  TokenSelection selection = select(false, &properties, true);
  ASSERT_EQ(selection.picked.size(), 2u);
  EXPECT_EQ(selection.picked[0].pushToken, token(1));
  EXPECT_EQ(selection.picked[1].pushToken, token(3));
  EXPECT_EQ(selection.skippedCount, 1u);
  const std::string a = "mailto:a@example.com";
  EXPECT_EQ(selection.skippedIDs, (std::vector<std::string>{idOf(2, a)}));
  // The map lists who has a property, not who was picked, so the skipped token 2 appears as well.
  EXPECT_EQ(selection.propertyMap["need"], (std::vector<std::string>{idOf(1, a), idOf(2, a), idOf(3, a)}));
  EXPECT_EQ(selection.propertyMap["unwanted"], (std::vector<std::string>{idOf(2, a)}));
  EXPECT_EQ(selection.propertyMap["nice"], (std::vector<std::string>{idOf(3, a)}));
}

// A repeat and a one-per-token skip are still asked the property rules: the map shows every
// device that has a property, and a token hit by several rules still counts once.
TEST_F(TokenSelectionTest, ThePropertyRulesAreAskedOfEveryTokenAlsoOneSkippedBefore) {
  const std::string a = "mailto:a@example.com";
  const std::string b = "mailto:b@example.com";
  add(a, {1, 1, 2, 2});
  add(b, {1});
  has_ = {{"nice", 1}, {"need", 1}};
  HVXRegistrationProperties properties;
  properties.interesting = std::vector<std::string>{"nice"};
  properties.requireAll = std::vector<std::string>{"need"};
  TokenSelection selection = select(true, &properties, true);
  EXPECT_EQ(propertyQuestions_, 10);  // five tokens, two properties each
  ASSERT_EQ(selection.picked.size(), 1u);
  // Of the five tokens the first 1 is picked. The second 1 is a repeat, both 2s lack "need", and
  // the 1 under b was already used under a.
  EXPECT_EQ(selection.skippedCount, 4u);
  EXPECT_EQ(selection.propertyMap["nice"], (std::vector<std::string>{idOf(1, a), idOf(1, a), idOf(1, b)}));
  EXPECT_EQ(selection.propertyMap["need"], (std::vector<std::string>{idOf(1, a), idOf(1, a), idOf(1, b)}));
  // Only the rules' skips are listed: token 2 lacks "need" in both places.
  EXPECT_EQ(selection.skippedIDs, (std::vector<std::string>{idOf(2, a), idOf(2, a)}));
}

TEST_F(TokenSelectionTest, EveryTokenSkippedByARequiredPropertyIsListedOnlyWithAWillSendCallback) {
  add("mailto:a@example.com", {1, 2});
  HVXRegistrationProperties properties;
  properties.requireAll = std::vector<std::string>{"need"};
  TokenSelection reported = select(false, &properties, true);
  EXPECT_TRUE(reported.picked.empty());
  EXPECT_EQ(reported.skippedCount, 2u);
  EXPECT_EQ(reported.skippedIDs.size(), 2u);  // the controller answers 28
  // No device has the property, so the map has no entry for it at all, not one with an empty list.
  EXPECT_TRUE(reported.propertyMap.empty());
  TokenSelection silent = select(false, &properties, false);
  // Skips are counted with or without the callback; it affects the listed IDs alone.
  EXPECT_EQ(silent.skippedCount, 2u);
  EXPECT_TRUE(silent.skippedIDs.empty());  // the controller answers 1
}

TEST_F(TokenSelectionTest, AnEmptyTableOrNoTablePicksNothing) {
  EXPECT_TRUE(select(false, nullptr, true).picked.empty());
  TokenSelectionRequest none;
  EXPECT_EQ(selectDestinationTokens(none).totalDestinations, 0u);
  // A URI known to have no devices is in the table but adds no destination.
  add("mailto:a@example.com", {});
  EXPECT_EQ(select(false, nullptr, true).totalDestinations, 0u);
}

}  // namespace

namespace {

TEST(AttachmentPointerTest, ThePointerAndTheFailureReportCarryOnlyWhatIsKnown) {
  QLTransferUploadResult upload;
  upload.owner = "com.vexlo.halvix";
  upload.url = "http://127.0.0.1:1/attachments/ab";
  upload.signatureHex = "00ff";
  EXPECT_EQ(hvx::delivery::attachmentPointerDictionary(upload),
            (hvx::ValueDictionary{{"xbls-owner", "com.vexlo.halvix"},
                                  {"xbls-url", "http://127.0.0.1:1/attachments/ab"},
                                  {"xbls-signature-hex", "00ff"}}));
  // A field that is not known leaves out its key, so a reader never meets an empty value in its
  // place.
  upload.owner.reset();
  upload.signatureHex.reset();
  EXPECT_EQ(hvx::delivery::attachmentPointerDictionary(upload),
            (hvx::ValueDictionary{{"xbls-url", "http://127.0.0.1:1/attachments/ab"}}));

  EXPECT_EQ(hvx::delivery::attachmentFailureReport("http://u", HVXError("com.vexlo.transfer-services", 4), 5000),
            (hvx::ValueDictionary{{"url", "http://u"}, {"eD", "com.vexlo.transfer-services"}, {"eC", int64_t{4}},
                                  {"fS", int64_t{5000}}}));
  // With nothing known the report is an empty dictionary, not one with zeros or blank strings.
  EXPECT_EQ(hvx::delivery::attachmentFailureReport(std::nullopt, std::nullopt, std::nullopt), hvx::ValueDictionary());
}

}  // namespace
