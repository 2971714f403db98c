// One send through the delivery controller: destinations with tokens go out at once, one
// encryption per picked token at priority 300, the entries packed into numbered chunks with the
// last marked final, and one final report.
#include <gtest/gtest.h>

#include "tests/HVXAgent/delivery/controller/DeliveryControllerFixture.h"

namespace hvx::delivery::test {
namespace {

using DeliveryControllerSend = DeliveryControllerFixture;

TEST_F(DeliveryControllerSend, ThreeTokensOfOneURIGoInOneFinalChunkAfterTheThirdEncryption) {
  devices(kAlice, 1, 3);
  auto outcome = send(Send{});
  EXPECT_TRUE(peers_->queries.empty());
  ASSERT_EQ(encryption_->requests.size(), 3u);
  for (const auto& request : encryption_->requests) {
    EXPECT_EQ(request.priority, 300);
    EXPECT_EQ(request.toURI, kAlice);
    EXPECT_EQ(request.myURI, kFrom);
    EXPECT_EQ(request.data, (Data{'h', 'e', 'l', 'l', 'o'}));
  }
  encryption_->complete(0, Data{'a'});
  encryption_->complete(1, Data{'b'});
  EXPECT_TRUE(delivery_->sent.empty());
  encryption_->complete(2, Data{'c'});
  auto sent = chunks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]->isFinalMessage());
  EXPECT_EQ(sent[0]->chunkNumber().value_or(1), 1);
  EXPECT_EQ(sent[0]->individualPeerMessages().size(), 3u);
  EXPECT_EQ(sent[0]->encryptionType(), "pair");
  EXPECT_TRUE(outcome->reports.empty());

  delivery_->deliverAll();
  engine_.runReady();
  // Acknowledged and answered together: the final report alone.
  ASSERT_EQ(outcome->reports.size(), 1u);
  EXPECT_EQ(outcome->final().code, 0);
  EXPECT_FALSE(outcome->final().error);
  EXPECT_EQ(outcome->final().uris, URIs{kAlice});
  EXPECT_EQ(outcome->acks, 3);
  expectNothingQueued();
}

}  // namespace
}  // namespace hvx::delivery::test
