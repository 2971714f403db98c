// A peer message and a fan-out chunk are filled on the delivery controller's queue and read by
// the delivery on another: every property read sees one whole value, never a half-written one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "HVXAgent/delivery/messages/HVXPeerAggregatableMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerMessage.h"

namespace {

// Both threads run this many rounds. With an entry every 200 rounds the chunk ends up with 4000 /
// 200 = 20 entries.
constexpr int kRounds = 4000;
constexpr int kEntryEvery = 200;  // rounds between two entries added to the chunk

TEST(PushMessageConcurrency, PropertiesWrittenOnOneThreadReadWholeOnAnother) {
  // The two values differ in length and in each character, so a read that mixed them, or paired
  // one's length with the other's bytes, would equal neither.
  const std::string first(64, 'a');
  const std::string second(200, 'b');
  const hvx::Data shortToken(32, 1);
  const hvx::Data longToken(96, 2);
  auto peer = HVXPeerMessage::initWithHighPriority(true);
  auto chunk = HVXPeerAggregateMessage::initWithHighPriority(true);
  // Makes the chunk keep a pending token for each entry, which the reader compares with the
  // entries.
  chunk->setWantsMultipleResponses(true);
  std::atomic<bool> torn{false};

  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      const bool even = i % 2 == 0;
      peer->setTargetPeerID(even ? first : second);
      peer->setTargetToken(even ? shortToken : longToken);
      peer->setAdditionalDictionary(hvx::ValueDictionary{{"c", int64_t{even ? 100 : 227}}});
      chunk->setSourcePeerID(even ? first : second);
      if (i % kEntryEvery == 0) {
        chunk->addAggregatableMessage(std::make_shared<HVXPeerAggregatableMessage>(
            hvx::Data(32, static_cast<uint8_t>(i / kEntryEvery)), hvx::Data{1}, first, hvx::Data{2}, false, nullptr, nullptr));
      }
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The threads aren't synchronised, so the property may still be empty on the first rounds;
      // that is not a torn read.
      const std::optional<std::string> uri = peer->targetPeerID();
      if (uri && *uri != first && *uri != second) torn = true;
      const std::optional<hvx::Data> token = peer->targetToken();
      if (token && *token != shortToken && *token != longToken) torn = true;
      (void)peer->messageBody();
      const std::optional<std::string> sender = chunk->sourcePeerID();
      if (sender && *sender != first && *sender != second) torn = true;
      // The tokens are read before the entries, and entries are only ever added, so the second
      // number can't lag behind. The 1 allows for an entry that is just being added.
      if (chunk->pendingResponseTokens().size() > chunk->individualPeerMessages().size() + 1) torn = true;
      if (i % 10 == 0) (void)chunk->messageBody();
    }
  });
  // Both threads must have ended before the totals below mean anything.
  writer.join();
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(chunk->individualPeerMessages().size(), static_cast<size_t>(kRounds / kEntryEvery));
  // Each entry counts 32 bytes of token, 1 of session token, 64 of URI and 1 of payload: 98 × 20 =
  // 1960.
  EXPECT_EQ(chunk->currentSize(), (32 + 1 + 64 + 1) * (kRounds / kEntryEvery));
}

}  // namespace
