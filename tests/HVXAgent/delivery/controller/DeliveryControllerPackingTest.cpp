// Which devices a send goes to, what its wire message and chunks look like, when its payload
// becomes an attachment, and how the server's result codes read.
#include <gtest/gtest.h>

#include <set>

#include "HVXAgent/delivery/controller/DeliveryPayloadRules.h"
#include "tests/HVXAgent/delivery/controller/DeliveryControllerFixture.h"

namespace hvx::delivery::test {
namespace {

using DeliveryControllerPacking = DeliveryControllerFixture;
using Device = hvx::test::ScriptedPeerLookup::Device;

// Both tokens derive from n, so two calls with the same n describe the same device; the duplicate
// and shared-token tests rely on this.
Device device(uint8_t n) { return Device{token(n), sessionToken(n), Date{1.0e9}}; }

// The set drops repeats, so it shows which tokens were picked but not how often. Tests that care
// about duplicates count the requests instead.
std::set<Data> encryptedTokens(const hvx::test::ScriptedEncryption& encryption) {
  std::set<Data> tokens;
  for (const auto& request : encryption.requests) tokens.insert(request.toToken);
  return tokens;
}

// ---- token selection through the controller ----

TEST_F(DeliveryControllerPacking, ATokenListedTwiceForOneURIIsEncryptedForOnce) {
  // Three listings hold two distinct tokens, so two requests are expected, and the picked IDs keep
  // the order of the listing.
  peers_->setDevices(kAlice, {device(1), device(1), device(2)});
  auto outcome = send(Send{.willSend = true});
  EXPECT_EQ(encryption_->requests.size(), 2u);
  EXPECT_EQ(outcome->picked, (std::vector<std::string>{tokenID(1, kAlice), tokenID(2, kAlice)}));
  encryption_->completeAll();  // the skipped listing counts: the final chunk goes
  ASSERT_EQ(chunks().size(), 1u);
  EXPECT_TRUE(chunks()[0]->isFinalMessage());
  delivery_->deliverAll();
  EXPECT_EQ(outcome->final().code, 0);
}

// Token 1 belongs to both URIs and token 2 to kBob alone. Without the flag each URI gets its own
// copy: one request for kAlice and two for kBob. With it, token 1 goes to kAlice, who comes first
// in the destinations, and kBob keeps only token 2.
TEST_F(DeliveryControllerPacking, OnePerTokenSendsASharedTokenForTheFirstURIOnly) {
  for (bool onePerToken : {false, true}) {
    SCOPED_TRACE(onePerToken);
    // The scripted encryption keeps requests that are already completed, so those of the first
    // pass would be counted again in the second.
    encryption_->requests.clear();
    peers_->setDevices(kAlice, {device(1)});
    peers_->setDevices(kBob, {device(1), device(2)});
    auto outcome = send(Send{.sendOnePerToken = onePerToken, .to = URIs{kAlice, kBob}});
    // A multiset keeps one element per request, so count() gives the number of tokens encrypted
    // for a URI.
    std::multiset<std::string> uris;
    for (const auto& request : encryption_->requests) uris.insert(request.toURI);
    EXPECT_EQ(uris.count(kAlice), 1u);
    EXPECT_EQ(uris.count(kBob), onePerToken ? 1u : 2u);
    encryption_->completeAll();
    delivery_->deliverAll();
    EXPECT_EQ(outcome->final().code, 0);
  }
}

// One row of the selection table. The properties are given in the order required, lacking,
// interesting.
struct PropertyCase {
  const char* name;
  HVXRegistrationProperties properties;
  bool willSend;
  // Device numbers, turned into tokens by the test body; empty when no device may be picked.
  std::set<uint8_t> encrypted;
  // No value means the will-send block is not called at all, whereas an empty list means it is
  // called and no device was skipped.
  std::optional<std::vector<std::string>> skipped;
  std::optional<::HVXDeliveryController::PropertyMap> map;
  // Set only where every device is filtered out. It is then the code expected both in the final
  // report and in its error; without it the send must succeed.
  std::optional<int64_t> nothingPickedCode;
};

class RegistrationPropertySelection : public DeliveryControllerFixture,
                                      public ::testing::WithParamInterface<PropertyCase> {};

// Device 1 has "p" and "i", device 2 has "q".
TEST_P(RegistrationPropertySelection, PicksReportsAndFails) {
  const PropertyCase& c = GetParam();
  peers_->setDevices(kAlice, {device(1), device(2)});
  peers_->setProperty(kAlice, token(1), "p");
  peers_->setProperty(kAlice, token(1), "i");
  peers_->setProperty(kAlice, token(2), "q");
  auto outcome = send(Send{.properties = c.properties, .willSend = c.willSend});
  std::set<Data> expected;
  for (uint8_t n : c.encrypted) expected.insert(token(n));
  EXPECT_EQ(encryptedTokens(*encryption_), expected);
  EXPECT_EQ(outcome->willSendCalls, c.willSend ? 1 : 0);
  EXPECT_EQ(outcome->skipped, c.skipped);
  EXPECT_EQ(outcome->propertyMap, c.map);
  // With nothing picked, the final report is there as soon as send() returns, so nothing has to be
  // encrypted or delivered first.
  if (c.nothingPickedCode) {
    EXPECT_EQ(outcome->final().code, *c.nothingPickedCode);
    EXPECT_EQ(outcome->final().error->code(), *c.nothingPickedCode);
    EXPECT_TRUE(delivery_->sent.empty());
  } else {
    encryption_->completeAll();
    delivery_->deliverAll();
    EXPECT_EQ(outcome->final().code, 0);
  }
  // Checked on both branches: a send that fails in selection must leave no queued record behind,
  // just like one that succeeds.
  expectNothingQueued();
}

const std::string kID1 = tokenID(1, kAlice);
const std::string kID2 = tokenID(2, kAlice);
using Names = std::vector<std::string>;
using Map = ::HVXDeliveryController::PropertyMap;

// Requiring "p" skips device 2, which has only "q"; lacking "q" skips it too, yet the map still
// lists it as the holder of "q". An interesting property filters nothing and only fills the map.
// No device has "z", so both are skipped: the code is then 28 with a will-send block, whose map is
// empty but present, and 1 without one.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationPropertySelection,
    ::testing::Values(
        PropertyCase{"require_one_skips_the_device_lacking_it", {Names{"p"}, std::nullopt, std::nullopt}, true, {1},
                     Names{kID2}, Map{{"p", {kID1}}}, std::nullopt},
        PropertyCase{"lack_one_skips_the_device_having_it", {std::nullopt, Names{"q"}, std::nullopt}, true, {1},
                     Names{kID2}, Map{{"q", {kID2}}}, std::nullopt},
        PropertyCase{"interesting_only_reports", {std::nullopt, std::nullopt, Names{"i"}}, true, {1, 2}, Names{},
                     Map{{"i", {kID1}}}, std::nullopt},
        PropertyCase{"every_device_filtered_with_will_send_is_28", {Names{"z"}, std::nullopt, std::nullopt}, true, {},
                     Names{kID1, kID2}, Map{}, 28},
        PropertyCase{"every_device_filtered_without_will_send_is_1", {Names{"z"}, std::nullopt, std::nullopt}, false,
                     {}, std::nullopt, std::nullopt, 1}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The lookup itself succeeds here, but no devices were set for kBob. The code is the same 1 as
// when a filter removes every device and there is no will-send block.
TEST_F(DeliveryControllerPacking, ALookupThatFindsNoDevicesPicksNothingAndFailsWith1) {
  auto outcome = send(Send{.to = URIs{kBob}});
  peers_->answerQuery(true);
  EXPECT_EQ(outcome->final().code, 1);
  EXPECT_TRUE(encryption_->requests.empty());
  expectNothingQueued();
}

// ---- the wire message ----

// An urgent chunk keeps the message's own time-out; any other gets 1200 s and push priority 5.
TEST_F(DeliveryControllerPacking, PriorityAndExpirySetTheChunksTimeoutAndPriority) {
  struct Case {
    const char* name;
    int64_t priority;
    // Seconds from now, so a negative value is a date already past; no value sends without an
    // expiration date.
    std::optional<double> expiresIn;
    // Upper limit for a time-out taken from the expiration date; 0 counts as no limit, just like a
    // missing value.
    std::optional<uint64_t> bagCap;
    double timeout;
    std::optional<int64_t> pushPriority;
  };
  // With an expiry 600 s ahead, a cap of 120 gives 120, while a cap of 0 or none leaves 600. An
  // expiry 10 s in the past is ignored and the message keeps its 30 s.
  const Case cases[] = {
      {"urgent_is_high_priority", 300, std::nullopt, std::nullopt, 30, std::nullopt},
      {"default_gets_priority_5_and_1200s", 200, std::nullopt, std::nullopt, 1200, 5},
      {"sync_gets_priority_5", 100, std::nullopt, std::nullopt, 1200, 5},
      {"ten_minutes_capped_by_the_bag", 300, 600.0, uint64_t{120}, 120, std::nullopt},
      {"ten_minutes_with_a_bag_of_0", 300, 600.0, uint64_t{0}, 600, std::nullopt},
      {"ten_minutes_without_a_bag_value", 300, 600.0, std::nullopt, 600, std::nullopt},
      {"a_past_date_sets_no_timeout", 300, -10.0, std::nullopt, 30, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivery_->sent.clear();
    devices(kAlice, 1, 1);
    bagMaxTimeout_ = c.bagCap;
    // Without data to encrypt there is no encryption step to complete, so the chunk can be
    // inspected right after send().
    Send s{.dataToEncrypt = std::nullopt, .priority = c.priority};
    if (c.expiresIn) s.expirationDate = Date{platform::Clock::now() + *c.expiresIn};
    send(s);
    auto sent = chunks();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_DOUBLE_EQ(sent[0]->timeout(), c.timeout);
    EXPECT_EQ(sent[0]->highPriority(), c.priority == 300);
    EXPECT_EQ(sent[0]->priority(), c.pushPriority);
    delivery_->deliverAll();
  }
}

// An expiry already passed still counts at the end of the lookup when the sender enforces it.
TEST_F(DeliveryControllerPacking, APastExpiryIsKeptWhenEnforcedAndFailsTheLookedUpSend) {
  // The expiry lies 10 s in the past in both passes. Enforced, it fails the send with code 2 once
  // the lookup is answered; otherwise the same send goes on to encryption and succeeds.
  for (bool enforce : {false, true}) {
    SCOPED_TRACE(enforce);
    auto outcome = send(Send{.expirationDate = Date{platform::Clock::now() - 10}, .enforceRemoteTimeouts = enforce,
                             .to = URIs{kBob}});
    // Set only after the send, because a destination whose tokens are already known goes out
    // without the lookup this test is about.
    devices(kBob, 1, 1);
    peers_->answerQuery(true);
    if (enforce) {
      EXPECT_EQ(outcome->final().code, 2);
    } else {
      EXPECT_TRUE(outcome->reports.empty());
      encryption_->completeAll();
      delivery_->deliverAll();
      EXPECT_EQ(outcome->final().code, 0);
    }
    // Takes the device away again so that the second pass has to look kBob up as well.
    peers_->setDevices(kBob, {});
  }
}

// At priority 200 the chunk would get 1200 s, but the sessions end in 90 s and 5000 s. Both
// devices share one chunk, so the earliest end decides: the smallest of 1200, 90 and 5000 is 90.
TEST_F(DeliveryControllerPacking, ASessionTokenExpiringSoonerCapsTheChunksTimeout) {
  peers_->setDevices(kAlice, {Device{token(1), sessionToken(1), Date{platform::Clock::now() + 90}},
                              Device{token(2), sessionToken(2), Date{platform::Clock::now() + 5000}}});
  send(Send{.dataToEncrypt = std::nullopt, .priority = 200});
  ASSERT_EQ(chunks().size(), 1u);
  EXPECT_DOUBLE_EQ(chunks()[0]->timeout(), 90);
}

// kFrom is the sender, and "D" in the dictionary asks for delivery status. The request is carried
// by the single entries, not by the shared message body, so one chunk can ask for kAlice and leave
// the sender's own devices out.
TEST_F(DeliveryControllerPacking, ASendToTheSendersOwnURINeverAsksForDeliveryStatus) {
  devices(kFrom, 1, 1);
  devices(kAlice, 2, 1);
  send(Send{.dictionary = ValueDictionary{{"c", int64_t{242}}, {"D", true}}, .dataToEncrypt = std::nullopt,
            .to = URIs{kFrom, kAlice}});
  ASSERT_EQ(chunks().size(), 1u);
  for (const auto& entry : chunks()[0]->individualPeerMessages()) {
    // Checks both directions at once: an entry for kAlice must carry the value and an entry for
    // kFrom must not.
    EXPECT_EQ(entry->wantsDeliveryStatus().has_value(), entry->targetPeerID() == kAlice);
  }
  EXPECT_FALSE(chunks()[0]->messageBody()->contains("D"));
}

// ---- chunks ----

// With room for two entries, three devices go in chunks n and n+1, the second final; each
// chunk's completion completes its own entries.
TEST_F(DeliveryControllerPacking, EntriesThatDoNotFitGoInNumberedChunksTheLastFinal) {
  // One entry takes 176 bytes, so two need 352 and fit in 400, while a third would make 528.
  delivery_->maxSize = 1500;  // M = 400: two entries of 32 + 20 + 24 + 100 bytes fit, three do not
  devices(kAlice, 1, 3);
  auto outcome = send(Send{.dataToEncrypt = Data(99, 'x')});
  encryption_->completeAll();
  auto sent = chunks();
  ASSERT_EQ(sent.size(), 2u);
  // The first chunk may leave its number unset, which reads as 1; later chunks must state theirs.
  EXPECT_EQ(sent[0]->chunkNumber().value_or(1), 1);
  EXPECT_EQ(sent[1]->chunkNumber(), 2);
  EXPECT_FALSE(sent[0]->isFinalMessage());
  EXPECT_TRUE(sent[1]->isFinalMessage());
  EXPECT_FALSE(sent[0]->messageBody()->contains("flc"));
  // The marker "flc" is found only in the body of the final chunk.
  EXPECT_EQ(sent[1]->messageBody()->find("flc")->as<int64_t>(), 1);
  EXPECT_EQ(sent[0]->individualPeerMessages().size(), 2u);
  EXPECT_EQ(sent[1]->individualPeerMessages().size(), 1u);
  // The first chunk completes alone: its own two entries, not the later chunk's one.
  delivery_->accept(sent[0]);
  delivery_->complete(sent[0], 0);
  // Two of three devices are done, but the URI still waits for the third, so not even an interim
  // report may come yet.
  EXPECT_TRUE(outcome->reports.empty());
  delivery_->accept(sent[1]);
  delivery_->complete(sent[1], 0);
  ASSERT_EQ(outcome->finalCount(), 1u);
  EXPECT_EQ(outcome->final().code, 0);
  // Two acknowledgements from the first chunk and one from the second, all counted for the same
  // send.
  EXPECT_EQ(outcome->acks, 3);
}

// A first entry larger than the room of a chunk goes in a chunk of its own: never an empty one.
TEST_F(DeliveryControllerPacking, AnEntryTooLargeForAnyChunkTravelsAloneNeverAfterAnEmptyChunk) {
  // Counting only the raw 350 bytes of data, an entry needs 32 + 20 + 24 + 350 = 426 bytes, more
  // than an empty chunk offers. Splitting on size alone would close a chunk before its first entry
  // went in, hence the check for exactly one entry in each.
  delivery_->maxSize = 1500;  // M = 400
  devices(kAlice, 1, 2);
  auto outcome = send(Send{.dataToEncrypt = Data(350, 'x')});
  encryption_->completeAll();
  auto sent = chunks();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& chunk : sent) EXPECT_EQ(chunk->individualPeerMessages().size(), 1u);
  delivery_->deliverAll();
  EXPECT_EQ(outcome->final().code, 0);
}

// Four tokens on two URIs give two reports, and each is marked as the last call. A fake send to
// several URIs therefore delivers more than one last call, unlike the real sends in these tests.
TEST_F(DeliveryControllerPacking, AFakeSendReportsSuccessOncePerURIWithoutSending) {
  devices(kAlice, 1, 2);
  devices(kBob, 3, 2);
  auto outcome = send(Send{.to = URIs{kAlice, kBob}, .fake = true});
  EXPECT_TRUE(encryption_->requests.empty());
  EXPECT_TRUE(delivery_->sent.empty());
  ASSERT_EQ(outcome->reports.size(), 2u);
  for (const auto& report : outcome->reports) {
    EXPECT_EQ(report.code, 0);
    EXPECT_TRUE(report.lastCall);
  }
  expectNothingQueued();
}

// ---- the payload limit and attachments ----

TEST_F(DeliveryControllerPacking, APayloadOfMBytesGoesAsAnAttachmentMLessOneDoesNotNorACommand104) {
  struct Case {
    const char* name;
    int64_t command;
    size_t size;
    bool attachment;
  };
  // Pinned to 1965 so that the rows below are known to sit on the border: 1965 bytes become an
  // attachment and 1964 travel inline. Command 104 stays inline even at 1965.
  const int64_t m = maxPayloadSize(4096, 16384, false);
  ASSERT_EQ(m, 1965);
  const Case cases[] = {{"at_M", 242, static_cast<size_t>(m), true},
                        {"at_M_less_one", 242, static_cast<size_t>(m - 1), false},
                        {"pointer_command_at_M", 104, static_cast<size_t>(m), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encryption_->requests.clear();
    delivery_->sent.clear();
    devices(kAlice, 1, 1);
    const Data payload(c.size, 'p');
    // Nothing is given to encrypt, so a request seen below can only come from the attachment path.
    auto outcome =
        send(Send{.dictionary = ValueDictionary{{"c", c.command}, {"pL", payload}}, .dataToEncrypt = std::nullopt});
    if (c.attachment) {
      ASSERT_EQ(encryption_->requests.size(), 1u);  // the payload is encrypted for the upload
      EXPECT_EQ(encryption_->requests[0].data, payload);
      encryption_->completeAll();
      EXPECT_TRUE(chunks().empty());  // no transfer service here: code 4, nothing sent
      EXPECT_EQ(outcome->final().code, 4);
    } else {
      EXPECT_TRUE(encryption_->requests.empty());
      ASSERT_EQ(chunks().size(), 1u);
      // An inline payload reaches the chunk's additional dictionary byte for byte.
      EXPECT_EQ(chunks()[0]->additionalDictionary()->find("pL")->as<Data>(), payload);
      delivery_->deliverAll();
      EXPECT_EQ(outcome->final().code, 0);
    }
  }
}

// ---- result codes ----

TEST_F(DeliveryControllerPacking, TheChunksResultCodeReadsAsSuccessOnlyFor0_1_1002And1003) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 0},    {1, 0},    {1002, 0}, {1003, 0},
                                               {2, 2},    {1001, 2}, {1004, 2}, {7000, 2}};
  for (const auto& [result, code] : cases) {
    SCOPED_TRACE(result);
    delivery_->sent.clear();
    devices(kAlice, 1, 1);
    auto outcome = send(Send{.dataToEncrypt = std::nullopt});
    ASSERT_EQ(chunks().size(), 1u);
    delivery_->accept(chunks()[0]);
    delivery_->complete(chunks()[0], result);
    EXPECT_EQ(outcome->final().code, code);
    EXPECT_EQ(outcome->final().error.has_value(), code != 0);
  }
  delivery_->sent.clear();
  // The device set in the last pass is still known, so this send needs no lookup. A transport
  // error with result -1 reads as 2, like a failing server result.
  auto outcome = send(Send{.dataToEncrypt = std::nullopt});
  delivery_->complete(chunks()[0], -1, HVXError("VPSErrorDomain", 5));
  EXPECT_EQ(outcome->final().code, 2);
}

}  // namespace
}  // namespace hvx::delivery::test
