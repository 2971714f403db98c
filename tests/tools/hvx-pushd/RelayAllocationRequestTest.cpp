// How the relay service reads an allocation request's body.
#include "tools/hvx-pushd/RelayAllocationRequest.h"

#include <gtest/gtest.h>

#include <functional>

namespace hvx::pushd {
namespace {

// Feeds readRelayAllocationRequest one complete body with a single change per case, and checks the
// status that comes back. relayRequestBody supplies the valid starting point,
// relayRequestWithExisting adds the keys of an existing allocation, and the table pairs each
// change with its expected status. The tests after the table look at the content of the reading:
// the recipients, including those of a refused request, and the existing allocation.
const hvx::Data kRelayRequestRecipientB(32, 0xb0);
const hvx::Data kRelayRequestRecipientC(32, 0xc0);

// Returns a new dictionary on every call, so a case can change it without touching the others.
// Each of its seven keys is required, as the Without cases show by removing one at a time.
hvx::ValueDictionary relayRequestBody() {
  return {{"U", hvx::Data(16, 0x01)},
          {"qids", hvx::Data(16, 0x02)},
          {"dtl", hvx::Value::Array{hvx::ValueDictionary{{"t", kRelayRequestRecipientB}, {"tP", "mailto:b@example.com"}}}},
          {"sP", "mailto:a@example.com"},
          {"qv", 1},
          {"txpv", 1},
          {"qai", "com.vexlo.hvx.trexa"}};
}

struct RelayRequestCase {
  const char* name;
  // Changes the body in place. A case that leaves it alone, like Whole, checks the starting point
  // itself; if that were refused, the other cases would prove little.
  std::function<void(hvx::ValueDictionary&)> change;
  int64_t status;  // 0: read
};

void PrintTo(const RelayRequestCase& c, std::ostream* os) { *os << c.name; }

class RelayAllocationRequestReadTest : public ::testing::TestWithParam<RelayRequestCase> {};

TEST_P(RelayAllocationRequestReadTest, ReadsOrRefusesWithItsStatus) {
  hvx::ValueDictionary body = relayRequestBody();
  GetParam().change(body);
  RelayAllocationReading reading = readRelayAllocationRequest(body);
  EXPECT_EQ(reading.status, GetParam().status) << reading.reason;
  // The request is present exactly when the status is 0, so a caller never finds a half-read
  // request beside an error.
  EXPECT_EQ(reading.request.has_value(), GetParam().status == 0);
}

const hvx::Data kRelayRequestExistingToken(24, 0x33);

// The three keys are optional as a group: Whole has none of them and is still read. Once the
// address and token are there, leaving out txs is refused as a missing key.
void relayRequestWithExisting(hvx::ValueDictionary& body) {
  body.set("txip", hvx::Data{127, 0, 0, 1});
  body.set("txst", kRelayRequestExistingToken);
  body.set("txs", hvx::Data(32, 0x44));
}

// A top-level key that is absent gives kMissingRequiredKey, while one that is present with the
// wrong type, size or content gives kBadRequest. Erasing U is the first kind; a U of 15 bytes
// instead of 16 is the second.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RelayAllocationRequestReadTest,
    ::testing::Values(
        RelayRequestCase{"Whole", [](hvx::ValueDictionary&) {}, 0},
        RelayRequestCase{"WithoutU", [](hvx::ValueDictionary& b) { b.erase("U"); }, RelayAllocationStatus::kMissingRequiredKey},
        RelayRequestCase{"WithoutQids", [](hvx::ValueDictionary& b) { b.erase("qids"); }, RelayAllocationStatus::kMissingRequiredKey},
        RelayRequestCase{"WithoutDtl", [](hvx::ValueDictionary& b) { b.erase("dtl"); }, RelayAllocationStatus::kMissingRequiredKey},
        RelayRequestCase{"WithoutQv", [](hvx::ValueDictionary& b) { b.erase("qv"); }, RelayAllocationStatus::kMissingRequiredKey},
        RelayRequestCase{"WithoutTxpv", [](hvx::ValueDictionary& b) { b.erase("txpv"); }, RelayAllocationStatus::kMissingRequiredKey},
        RelayRequestCase{"WithoutSP", [](hvx::ValueDictionary& b) { b.erase("sP"); }, RelayAllocationStatus::kMissingRequiredKey},
        RelayRequestCase{"WithoutQai", [](hvx::ValueDictionary& b) { b.erase("qai"); }, RelayAllocationStatus::kMissingRequiredKey},
        RelayRequestCase{"ShortU", [](hvx::ValueDictionary& b) { b.set("U", hvx::Data(15, 1)); }, RelayAllocationStatus::kBadRequest},
        RelayRequestCase{"QidsAsText", [](hvx::ValueDictionary& b) { b.set("qids", "0F6C1D2E-3A4B-4C5D-8E9F-00112233AA01"); },
                         RelayAllocationStatus::kBadRequest},
        RelayRequestCase{"EmptyDtl", [](hvx::ValueDictionary& b) { b.set("dtl", hvx::Value::Array{}); }, RelayAllocationStatus::kBadRequest},
        RelayRequestCase{"DtlEntryWithoutToken",
                         [](hvx::ValueDictionary& b) {
                           // The missing t is inside an entry while dtl itself is present, so this
                           // counts as a bad value and not as a missing required key.
                           b.set("dtl", hvx::Value::Array{hvx::ValueDictionary{{"t", kRelayRequestRecipientB}},
                                                          hvx::ValueDictionary{{"tP", "mailto:c@example.com"}}});
                         },
                         RelayAllocationStatus::kBadRequest},
        RelayRequestCase{"QvAsText", [](hvx::ValueDictionary& b) { b.set("qv", "1"); }, RelayAllocationStatus::kBadRequest},
        RelayRequestCase{"SenderAsData", [](hvx::ValueDictionary& b) { b.set("sP", hvx::Data{1}); }, RelayAllocationStatus::kBadRequest},
        RelayRequestCase{"ExistingWhole", relayRequestWithExisting, 0},
        RelayRequestCase{"ExistingWithoutProof",
                         [](hvx::ValueDictionary& b) {
                           // The complete group has to be set first, so that the erased txs is the
                           // only thing wanting.
                           relayRequestWithExisting(b);
                           b.erase("txs");
                         },
                         RelayAllocationStatus::kMissingRequiredKey},
        RelayRequestCase{"ExistingShortProof",
                         [](hvx::ValueDictionary& b) {
                           relayRequestWithExisting(b);
                           // One byte short of the 32 that ExistingWhole is accepted with, which
                           // shows that the length is checked and not just the presence.
                           b.set("txs", hvx::Data(31, 0x44));
                         },
                         RelayAllocationStatus::kBadRequest},
        RelayRequestCase{"ExistingAddressOfSixteenBytes",
                         [](hvx::ValueDictionary& b) {
                           relayRequestWithExisting(b);
                           // The address in ExistingWhole has four bytes. One of sixteen, the
                           // length of an IPv6 address, is refused.
                           b.set("txip", hvx::Data(16, 0));
                         },
                         RelayAllocationStatus::kBadRequest}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RelayAllocationRequestRecipientsTest, EachTokenIsOneRecipientEvenUnderTwoURIs) {
  hvx::ValueDictionary body = relayRequestBody();
  // The entries name B, C and B again, the last under another URI. Recipients are told apart by
  // token alone, so three entries give two recipients.
  body.set("dtl", hvx::Value::Array{hvx::ValueDictionary{{"t", kRelayRequestRecipientB}, {"tP", "mailto:b@example.com"}},
                                    hvx::ValueDictionary{{"t", kRelayRequestRecipientC}, {"tP", "tel:+15550100"}},
                                    hvx::ValueDictionary{{"t", kRelayRequestRecipientB}, {"tP", "tel:+15550101"}}});
  RelayAllocationReading reading = readRelayAllocationRequest(body);
  ASSERT_TRUE(reading.request) << reading.reason;
  // The vectors are compared in order, so the tokens must also stay in the order of their first
  // appearance: B, then C.
  EXPECT_EQ(reading.request->recipients, (std::vector<hvx::Data>{kRelayRequestRecipientB, kRelayRequestRecipientC}));
}

TEST(RelayAllocationRequestRecipientsTest, ARefusedRequestStillNamesTheRecipientsItCouldRead) {
  hvx::ValueDictionary body = relayRequestBody();
  // Removes a key that has nothing to do with dtl, so the request is refused while its recipients
  // remain readable.
  body.erase("qai");
  RelayAllocationReading reading = readRelayAllocationRequest(body);
  EXPECT_FALSE(reading.request);
  // Read from the reading itself, because there is no request to hold them. Code that handles a
  // refusal can still tell whom the request was for.
  EXPECT_EQ(reading.recipients, std::vector<hvx::Data>{kRelayRequestRecipientB});
}

TEST(RelayAllocationRequestRecipientsTest, AnExistingAllocationIsKeptWithItsProof) {
  hvx::ValueDictionary body = relayRequestBody();
  relayRequestWithExisting(body);
  RelayAllocationReading reading = readRelayAllocationRequest(body);
  // Both levels are optional, and the outer one has to be tested first. ASSERT ends the test here,
  // so the lines below never reach into an empty value.
  ASSERT_TRUE(reading.request && reading.request->existing);
  EXPECT_EQ(reading.request->existing->token, kRelayRequestExistingToken);
  // The bytes set under txs come back as the signature, and those under txst as the token.
  EXPECT_EQ(reading.request->existing->signature, hvx::Data(32, 0x44));
}

}  // namespace
}  // namespace hvx::pushd
