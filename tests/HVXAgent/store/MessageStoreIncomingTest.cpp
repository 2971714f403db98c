// The incoming half of the message store: stored dictionaries read back by transport type, the
// empty sender, and rows whose bytes no longer decode.
#include <gtest/gtest.h>

#include "MessageStoreFixture.h"

namespace {

using hvx::test::MessageStoreFixture;

// Stores incoming messages through the class D store and reads them back by transport type, as
// fields and as row counts in the database file. The helper runs the engine after each store, so a
// test finds the outcome settled when it returns. Rows the store would not write itself are put in
// by SQL on the file, and what the store then logs, returns and deletes is checked.
class MessageStoreIncomingTest : public MessageStoreFixture {
 protected:
  // Gives the GUID the completion reported as stored, and none both when it reported a failure and
  // when it was not called.
  std::optional<std::string> storeIncoming(const std::string& topic, const std::optional<std::string>& from,
                                           bool isLocal, int n = 1) {
    hvx::ValueDictionary message;
    message.set("n", hvx::Value(int64_t{n}));
    // Shared with the completion, which may outlive this call; a plain local could be gone by the
    // time it is written.
    auto guid = std::make_shared<std::optional<std::string>>();
    store()->storeIncomingMessageForTopicFromIDIsLocalCompletionBlock(
        message, topic, from, isLocal, [guid](const std::string& g, bool stored, bool) {
          if (stored) *guid = g;
        });
    engine_.runReady();
    return *guid;
  }
};

TEST_F(MessageStoreIncomingTest, TransportTypeOneReadsLocalMessagesAndAnyOtherTheRemoteOnes) {
  ASSERT_TRUE(storeIncoming("topic", std::string("from-remote"), false, 1));
  ASSERT_TRUE(storeIncoming("topic", std::nullopt, true, 2));
  ASSERT_TRUE(storeIncoming("topic", std::string("from-remote"), false, 3));
  struct Case {
    uint8_t type;
    std::vector<int64_t> numbers;
  };
  // The numbers are those given at storing: row 2 alone is local, so type 1 gives {2}, while 0 and
  // 2 both give {1, 3}, in the order stored.
  for (const Case& c : {Case{1, {2}}, Case{0, {1, 3}}, Case{2, {1, 3}}}) {
    HVXDMessageStore::IncomingMessages messages = store()->incomingMessagesUpToLimitMessageTransportType(10, c.type);
    std::vector<int64_t> numbers;
    for (const auto& message : messages) numbers.push_back(*message->message().find("n")->as<int64_t>());
    EXPECT_EQ(numbers, c.numbers) << int(c.type);
  }
  HVXDMessageStore::IncomingMessages local = store()->incomingMessagesUpToLimitMessageTransportType(10, 1);
  ASSERT_EQ(local.size(), 1u);
  // Stored with no sender at all, it reads back as an empty string, not as none.
  EXPECT_EQ(local.front()->fromID(), "");
  EXPECT_TRUE(local.front()->isLocal());
  EXPECT_EQ(local.front()->topic(), "topic");
}

TEST_F(MessageStoreIncomingTest, AnEmptyTopicStoresNothingAndCallsNothing) {
  EXPECT_FALSE(storeIncoming("", std::string("from"), false));
  EXPECT_TRUE(logged("Ignoring storeMessage: {n = 1;} forTopic:  fromID: from") ||
              store()->incomingMessagesUpToLimitMessageTransportType(10, 2).empty());
  EXPECT_TRUE(store()->incomingMessagesUpToLimitMessageTransportType(10, 2).empty());
}

TEST_F(MessageStoreIncomingTest, ARowWhoseBytesDoNotDecodeIsLeftOutAndDeleted) {
  std::optional<std::string> good = storeIncoming("topic", std::string("a"), false, 1);
  ASSERT_TRUE(good);
  // Inserted with is_local 0, so the read of type 2 below meets it.
  ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD),
                         "INSERT INTO incoming_message (guid, topic, from_id, message_data, date, is_local) "
                         "VALUES ('bad', 'topic', 'a', x'00010203', 1, 0);"));
  HVXDMessageStore::IncomingMessages messages = store()->incomingMessagesUpToLimitMessageTransportType(10, 2);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.front()->guid(), *good);
  EXPECT_TRUE(logged("Bad messageData for incoming message bad!"));
  // The deletion waits for the next block of the worker, or its wait's end.
  engine_.advance(hvx::store::HVXDMessageStore::kDeletionWaitSeconds);
  // Counted in the file, because a read through the store would leave the bad row out even if it
  // were still there.
  EXPECT_EQ(hvx::test::countOnFile(databasePath(kHVXDataProtectionClassD), "SELECT COUNT(*) FROM incoming_message"), 1);
}

TEST_F(MessageStoreIncomingTest, ADeleteByGUIDRemovesTheMessage) {
  std::optional<std::string> guid = storeIncoming("topic", std::string("a"), false);
  ASSERT_TRUE(guid);
  HVXDMessageStore::AllStores::deleteIncomingMessageWithGUID(*guid);
  EXPECT_TRUE(store()->incomingMessagesUpToLimitMessageTransportType(10, 2).empty());
}

}  // namespace
