// incoming_message rows: stored, read back newest-first-limited but handed out oldest first,
// deleted by GUID, read through their handles.
#include <gtest/gtest.h>

#include "HVXAgent/store/records/HVXIncomingMessageRecord.h"
#include "StoreDatabaseFixture.h"

namespace {

constexpr uint32_t kC = kHVXDataProtectionClassC;

class IncomingRecordTest : public hvx::test::StoreDatabaseFixture {
 protected:
  // Every row gets the same date, 10, unless a test changes it, so dates alone can't order the
  // rows. The sender is an empty string, not an absent one.
  static HVXIncomingMessageRecordValues incoming(const std::string& guid, bool local) {
    return HVXIncomingMessageRecordValues{guid, std::string("com.vexlo.pellux"), std::string(""), HVXBytes{1, 2}, 10, local};
  }
  static std::vector<std::string> guids(const std::vector<HVXIncomingMessageRecordRef>& list) {
    std::vector<std::string> names;
    // A handle whose GUID can't be read shows as "?", so it appears in the failed comparison
    // instead of shortening the list.
    for (const auto& handle : list) names.push_back(HVXIncomingMessageRecordCopyGUID(handle, kC).value_or("?"));
    return names;
  }
};

TEST_F(IncomingRecordTest, ReadingBackGivesTheNewestRowsOfTheKindOldestFirst) {
  // The kinds alternate, which shows that the limit counts rows of the wanted kind only. The last
  // three rows overall are remote-4, local-5 and remote-5, so limiting before filtering would give
  // just local-5, and limiting from the oldest would give local-1 to local-3.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(hvx::_HVXIncomingMessageRecordCreate(incoming("local-" + std::to_string(i), true), kC));
    ASSERT_TRUE(hvx::_HVXIncomingMessageRecordCreate(incoming("remote-" + std::to_string(i), false), kC));
  }
  EXPECT_EQ(guids(HVXIncomingMessageRecordCopyMessagesUpToLimit(3, true, kC)),
            (std::vector<std::string>{"local-3", "local-4", "local-5"}));
  EXPECT_EQ(guids(HVXIncomingMessageRecordCopyMessagesUpToLimit(2, false, kC)),
            (std::vector<std::string>{"remote-4", "remote-5"}));
}

TEST_F(IncomingRecordTest, ColumnsRoundTripAnEmptySenderStaysEmptyAndLargeDatesStay) {
  HVXIncomingMessageRecordValues values = incoming("g", true);
  // 2^33 + 1 needs more than 32 bits; cut down to 32 it would come back as 1.
  values.date = (int64_t{1} << 33) + 1;
  HVXIncomingMessageRecordRef handle = hvx::_HVXIncomingMessageRecordCreate(values, kC);
  ASSERT_TRUE(handle);
  // An absent sender would not equal an empty string, so this fails if the empty one is stored as
  // NULL.
  EXPECT_EQ(HVXIncomingMessageRecordCopyFromID(handle, kC), std::string(""));
  EXPECT_EQ(HVXIncomingMessageRecordCopyTopic(handle, kC), "com.vexlo.pellux");
  EXPECT_EQ(HVXIncomingMessageRecordGetDate(handle, kC), values.date);
  EXPECT_EQ(HVXIncomingMessageRecordCopyGUIDUnlocked(handle, kC), "g");
  std::optional<HVXIncomingMessageRecordBulk> bulk = HVXIncomingMessageRecordBulkCopy(handle, kC);
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->values, values);
  // The second handle is built from the record ID alone, so equality has to go by the row and not
  // by the handle's address.
  EXPECT_TRUE(HVXIncomingMessageRecordEqual(handle, HVXIncomingMessageRecordCreateWithRecordID(handle->recordID, kC)));
  // A null handle is allowed and gives no value.
  EXPECT_EQ(HVXIncomingMessageRecordCopyGUID(nullptr, kC), std::nullopt);
}

TEST_F(IncomingRecordTest, TheGUIDIsUniqueSoASecondRowWithItIsRefused) {
  ASSERT_TRUE(hvx::_HVXIncomingMessageRecordCreate(incoming("same", false), kC));
  // The second row is of the other kind, so the GUID is unique across local and remote messages
  // together.
  EXPECT_FALSE(hvx::_HVXIncomingMessageRecordCreate(incoming("same", true), kC));
  // Looks among the local rows, where the refused one would have appeared.
  EXPECT_EQ(HVXIncomingMessageRecordCopyMessagesUpToLimit(10, true, kC).size(), 0u);
}

TEST_F(IncomingRecordTest, DeletingByGUIDTakesItsRowAndAnEmptyGUIDNothing) {
  ASSERT_TRUE(hvx::_HVXIncomingMessageRecordCreate(incoming("a", false), kC));
  ASSERT_TRUE(hvx::_HVXIncomingMessageRecordCreate(incoming("b", false), kC));
  // Neither an empty nor an absent GUID may act as a wildcard: both rows have to be there
  // afterwards.
  HVXIncomingMessageRecordDeleteMessageForGUID(std::string(""), kC);
  HVXIncomingMessageRecordDeleteMessageForGUID(std::nullopt, kC);
  EXPECT_EQ(HVXIncomingMessageRecordCopyMessagesUpToLimit(10, false, kC).size(), 2u);
  HVXIncomingMessageRecordDeleteMessageForGUID(std::string("a"), kC);
  // Checking the name as well as the number shows that the right row went.
  EXPECT_EQ(guids(HVXIncomingMessageRecordCopyMessagesUpToLimit(10, false, kC)), (std::vector<std::string>{"b"}));
}

}  // namespace
