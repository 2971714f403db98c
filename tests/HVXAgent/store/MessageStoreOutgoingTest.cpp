// The outgoing half of the message store: send parameters into rows and back, the store's
// decisions (GUID, send flag, bypass, daemon-death resend, queue-one replacement), sizes and the
// removal of a message's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "MessageStoreFixture.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Queue.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::MessageStoreFixture;

// Drives the class D store through the fixture's helpers and checks each outcome from several
// sides: what the completion received, what a read returns, which rows the database file holds and
// which directories are left on disk. Rows stored in one pass of a loop stay for the next unless
// the test deletes them, so most checks select by GUID. States the public calls do not set
// directly, such as pending_delete or a refused insert, are made by SQL on the file once a first
// store has created the table. Deletions may be postponed, so some tests decide with care whether
// the engine's clock moves before they look.
class MessageStoreOutgoingTest : public MessageStoreFixture {};

TEST_F(MessageStoreOutgoingTest, EveryColumnRoundTripsAndTheCopiedSendParametersEqualTheOriginal) {
  const HVXSendParameters original = fullParameters();
  std::optional<Stored> result = storeOutgoing(store(), original, "guid-1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->guid, "guid-1");
  EXPECT_TRUE(result->stored);
  EXPECT_FALSE(result->canSend);

  auto messages = store()->unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(10, 200, std::string("device-1"));
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  const HVXDOutgoingMessage& message = *messages->front();
  EXPECT_EQ(message.guid(), "guid-1");
  // The engine's clock has not been advanced, so the enqueue date is exactly its default, and the
  // expiration lies 3600 after it.
  EXPECT_EQ(message.enqueuedDate(), hvx::Date{platform::TestEngine::kDefaultWallClock});
  EXPECT_EQ(message.expirationDate(), hvx::Date{platform::TestEngine::kDefaultWallClock + 3600});
  // The size is that of the encoded payloads, so the dictionaries are encoded here the same way
  // instead of fixing a number that would change with the fixture's parameters.
  const uint64_t expectedSize = QJEncodeDictionary(*original.message())->size() + 3 +
                                QJEncodeDictionary(*original.protobuf())->size();
  EXPECT_EQ(message.storedSize(), expectedSize);  // destinations and data to encrypt do not count
  EXPECT_EQ(message.copySendParameters(), original);
}

// A file a client sent by its path, with no message: the stored message is the resource form a
// resend reads the file from again, the metadata beside it; a message of the client's own wins.
TEST_F(MessageStoreOutgoingTest, AFileSentByItsPathIsStoredInTheFormAResendSendsItFrom) {
  const hvx::ValueDictionary metadata{{"name", hvx::Value(std::string("photo"))}};
  struct Case {
    const char* name;
    bool withMessage;
    bool withMetadata;
  };
  for (const Case& c : {Case{"path and metadata", false, true}, Case{"path alone", false, false},
                        Case{"the client's message", true, true}}) {
    SCOPED_TRACE(c.name);
    HVXSendParameters parameters = c.withMessage ? minimalParameters() : HVXSendParameters();
    // Destinations and an account are needed even here: without either the store keeps nothing,
    // and there would be no row to read.
    if (!c.withMessage) {
      parameters.setDestinations(std::vector<std::string>{"device:paired"});
      parameters.setAccountUUID(std::string("account-1"));
    }
    parameters.setResourcePath(std::string("/files/photo.bin"));
    if (c.withMetadata) parameters.setResourceMetadata(metadata);
    const std::string guid = std::string("file-") + c.name;
    ASSERT_TRUE(storeOutgoing(store(), parameters, guid));
    auto messages = store()->unsentOutgoingMessagesUpToLimitPriorityLocalDestinationDeviceID(10, 200, std::nullopt);
    ASSERT_TRUE(messages);
    std::optional<hvx::ValueDictionary> resent;
    for (const auto& message : *messages) {
      // Rows of the earlier cases are still in the table, so the third case reads three messages;
      // only the GUID tells which one belongs to this case.
      if (message->guid() == guid) resent = message->copySendParameters().message();
    }
    ASSERT_TRUE(resent);
    if (c.withMessage) {
      // The client's message must come back as it was, with neither resource key added, although a
      // path and metadata were given too.
      EXPECT_EQ(*resent, *minimalParameters().message());
      continue;
    }
    EXPECT_EQ(hvx::Value(*resent).get<std::string>(HVXMessageResourceTransferURLKey), "/files/photo.bin");
    // Without metadata the key must be absent, not hold an empty dictionary.
    EXPECT_EQ(hvx::Value(*resent).get<hvx::ValueDictionary>(HVXMessageResourceTransferMetadataKey),
              c.withMetadata ? std::optional<hvx::ValueDictionary>(metadata) : std::nullopt);
  }
}

TEST_F(MessageStoreOutgoingTest, AReadWithoutPayloadsLeavesThemOutAndDatesBelowOneAreNone) {
  HVXSendParameters parameters = fullParameters();
  // With no timeout the expiration column holds 0, which the read must turn back into none, or the
  // message would seem to have expired long ago.
  parameters.setTimeout(std::nullopt);
  ASSERT_TRUE(storeOutgoing(store(), parameters, "g"));
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "expiration_date = 0"), 1);
  auto lean = store()->allOutgoingMessagesOnAccountGUIDLocalDestinationDeviceID(std::string("account-1"), std::string("device-1"));
  ASSERT_TRUE(lean);
  ASSERT_EQ(lean->size(), 1u);
  const HVXDOutgoingMessage& message = *lean->front();
  // One expectation covers four payloads: if any of them was read, the whole condition is true and
  // the check fails.
  EXPECT_FALSE(message.message() || message.data() || message.protobuf() || message.dataToEncrypt());
  EXPECT_FALSE(message.expirationDate());
  EXPECT_EQ(message.destinations(), parameters.destinations());
  EXPECT_EQ(message.copySendParameters().timeout(), std::nullopt);
}

TEST_F(MessageStoreOutgoingTest, AnEmptyGUIDGetsANewOneThatTheCompletionReceives) {
  std::optional<Stored> result = storeOutgoing(store(), minimalParameters(), "");
  ASSERT_TRUE(result);
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(result->guid.size(), 36u);
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = '" + result->guid + "'"), 1);
}

TEST_F(MessageStoreOutgoingTest, TheSendFlagIsStoredAsIsSent) {
  struct Case {
    bool canSend, canBypass;
    int64_t isSent;
    bool similarLine;
  };
  // The is_sent column follows canSend alone. The log line needs canSend without canBypass, so it
  // appears in the first case only: {true, true} skips the check for similar messages, and with
  // canSend false there is nothing to hold back.
  const Case cases[] = {{true, false, 1, true}, {true, true, 1, false}, {false, false, 0, false}, {false, true, 0, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string guid = "g" + std::to_string(n++);
    log_->clear();
    std::optional<Stored> result = storeOutgoing(store(), minimalParameters(), guid, c.canSend, c.canBypass);
    ASSERT_TRUE(result) << guid;
    EXPECT_EQ(result->canSend, c.isSent == 1) << guid;
    EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = '" + guid + "' AND is_sent = " + std::to_string(c.isSent)), 1) << guid;
    EXPECT_EQ(logged("Asked to send Message with guid: " + guid +
                     "  database check for similiar messages that should be sent first says NO"),
              c.similarLine)
        << guid;
  }
}

TEST_F(MessageStoreOutgoingTest, BypassStorageCompletesBeforeReturningAndStoresNothing) {
  HVXSendParameters parameters = minimalParameters();
  parameters.setBypassStorage(true);
  std::optional<Stored> result;
  // The engine is not run after this call, so the result is set only if the completion ran inside
  // it. A completion that was merely queued would leave it empty and fail the assertion below.
  store()->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
      parameters, "g", false, true, platform::Queue::main(),
      [&](const std::string& guid, bool stored, bool canSend) { result = Stored{guid, stored, canSend}; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->guid, "g");
  // The completion says stored although no row exists, so a caller cannot take that flag as proof
  // of a row.
  EXPECT_TRUE(result->stored && result->canSend);
  EXPECT_EQ(rows(kHVXDataProtectionClassD), 0);
}

TEST_F(MessageStoreOutgoingTest, WithoutDestinationsOrAccountNothingIsStoredAndTheCallerHearsSo) {
  HVXSendParameters noDestinations = minimalParameters();
  noDestinations.setDestinations(std::nullopt);
  HVXSendParameters noAccount = minimalParameters("");
  for (const HVXSendParameters& parameters : {noDestinations, noAccount}) {
    std::optional<Stored> result = storeOutgoing(store(), parameters, "g");
    // The completion is called here, with stored false, unlike for a dropped daemon-death resend,
    // where the caller hears nothing.
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->stored);
  }
  EXPECT_EQ(rows(kHVXDataProtectionClassD), 0);
}

TEST_F(MessageStoreOutgoingTest, ADaemonDeathResendIsDroppedWhileTheMessageIsKeptAndStoredOncePendingDelete) {
  ASSERT_TRUE(storeOutgoing(store(), minimalParameters(), "g"));
  HVXSendParameters resend = minimalParameters();
  resend.setDaemonDeathResend(true);
  EXPECT_FALSE(storeOutgoing(store(), resend, "g"));  // no completion
  EXPECT_EQ(rows(kHVXDataProtectionClassD), 1);
  // A row pending delete no longer counts as a kept message, so the same resend that was dropped
  // above is now accepted.
  ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD), "UPDATE outgoing_message SET pending_delete = 1"));
  std::optional<Stored> again = storeOutgoing(store(), resend, "g");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->stored);
  // The new row stands beside the one pending delete, both with GUID g, so a GUID does not have to
  // be unique in this table.
  EXPECT_EQ(rows(kHVXDataProtectionClassD), 2);
}

TEST_F(MessageStoreOutgoingTest, AQueueOneMessageReplacesTheStoredOnesOfItsQueue) {
  HVXSendParameters first = minimalParameters();
  first.setQueueOneIdentifier(std::string("queue"));
  ASSERT_TRUE(storeOutgoing(store(), first, "old-1"));
  // This shares the queue of old-1, so it is itself a replacement before the message called new
  // arrives.
  ASSERT_TRUE(storeOutgoing(store(), first, "old-2"));
  ASSERT_TRUE(storeOutgoing(store(), minimalParameters(), "other"));
  std::optional<Stored> result = storeOutgoing(store(), first, "new");
  ASSERT_TRUE(result && result->stored);
  // Together with the next check this shows that the one row left in the queue is the new one; the
  // message without a queue identifier is untouched.
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "queue_one_identifier = 'queue'"), 1);
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = 'new'"), 1);
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = 'other'"), 1);
}

TEST_F(MessageStoreOutgoingTest, WhenTheQueueOneInsertFailsTheOldMessagesStay) {
  HVXSendParameters parameters = minimalParameters();
  parameters.setQueueOneIdentifier(std::string("queue"));
  ASSERT_TRUE(storeOutgoing(store(), parameters, "old"));
  // The trigger refuses just the GUID new, and it can be created only now that the first store has
  // made the table. In SQLite, ABORT backs out the failing statement but not the transaction
  // around it, so a replacement that deleted the old rows first must roll back by itself to keep
  // them.
  ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD),
                         "CREATE TRIGGER refuse BEFORE INSERT ON outgoing_message WHEN NEW.guid = 'new' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  std::optional<Stored> result = storeOutgoing(store(), parameters, "new");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->stored);
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = 'old'"), 1);
  EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = 'new'"), 0);
}

TEST_F(MessageStoreOutgoingTest, DatabaseSizeInMBCountsWholeMebibytesOfRowsNotPendingDelete) {
  struct Case {
    size_t bytes;
    int64_t megabytes;
  };
  // The two sizes lie on both sides of 2^20 = 1048576 bytes: one byte less gives 0, exactly that
  // gives 1, so the size is rounded down.
  for (const Case& c : {Case{1048575, 0}, Case{1048576, 1}}) {
    // In the first round nothing has been stored yet, and the file may not exist; in the second
    // the rows of the first have to go, or they would add to the sum.
    if (std::filesystem::exists(databasePath(kHVXDataProtectionClassD))) {
      ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD), "DELETE FROM outgoing_message"));
    }
    HVXSendParameters parameters = minimalParameters();
    // Without a message the data alone makes up the size, which keeps the sum exactly at the
    // boundary.
    parameters.setMessage(std::nullopt);
    parameters.setData(hvx::Data(c.bytes, 1));
    ASSERT_TRUE(storeOutgoing(store(), parameters, "big"));
    HVXSendParameters pending = minimalParameters();
    pending.setMessage(std::nullopt);
    // A full mebibyte, so that counting this row by mistake would raise the results from 0 and 1
    // to 1 and 2.
    pending.setData(hvx::Data(1048576, 2));
    ASSERT_TRUE(storeOutgoing(store(), pending, "pending"));
    ASSERT_TRUE(hvx::test::execOnFile(databasePath(kHVXDataProtectionClassD),
                           "UPDATE outgoing_message SET pending_delete = 1 WHERE guid = 'pending'"));
    EXPECT_EQ(store()->databaseSizeInMB(), c.megabytes) << c.bytes;
  }
}

TEST_F(MessageStoreOutgoingTest, ADeleteRemovesTheRowsAndTheFilesOfAPlainGUIDOnly) {
  const std::filesystem::path files = root_.path() / "Library" / "Halvix" / "files";
  // A nested directory with a file in it, so the removal has to be recursive.
  std::filesystem::create_directories(files / "g" / "inner");
  std::ofstream(files / "g" / "inner" / "f") << "x";
  std::filesystem::create_directories(files / "keep");
  ASSERT_TRUE(storeOutgoing(store(), minimalParameters(), "g"));
  // Joined to the files directory, this GUID would name files/keep, another message's directory.
  // Its row must still be deleted, but no path may be built from it.
  ASSERT_TRUE(storeOutgoing(store(), minimalParameters(), "x/../keep"));
  store()->deleteOutgoingMessageWithGUIDAlternateGUID("g", std::nullopt);
  store()->deleteOutgoingMessageWithGUIDAlternateGUID("x/../keep", std::nullopt);
  // Joined in the same way, this would name the parent of the files directory and take everything
  // below it along.
  store()->deleteOutgoingMessageWithGUIDAlternateGUID("..", std::nullopt);
  EXPECT_EQ(rows(kHVXDataProtectionClassD), 0);
  EXPECT_FALSE(std::filesystem::exists(files / "g"));
  EXPECT_TRUE(std::filesystem::exists(files / "keep"));
  EXPECT_TRUE(std::filesystem::exists(files));
}

// Sent messages' deletions wait for what the worker does next: the next store write takes them
// into its transaction, another block (a read) finds them done, and with nothing else they are
// done at the wait's end. Each way their rows and their text leave the class's files, their
// files directories go, and a row stored with them stays.
TEST_F(MessageStoreOutgoingTest, DeletionsWaitingForTheWorkersNextWorkLeaveNeitherRowsNorText) {
  enum class Next { storeWrite, otherBlock, nothing };
  const std::string text = "deleted-text-marker-7e1f-";
  const std::filesystem::path database = databasePath(kHVXDataProtectionClassD);
  const std::filesystem::path files = root_.path() / "Library" / "Halvix" / "files";
  int round = 0;
  for (const Next next : {Next::storeWrite, Next::otherBlock, Next::nothing}) {
    // Each round has its own prefix (d1-, d2-, d3-), so its counts do not see the rows of the
    // others.
    const std::string prefix = "d" + std::to_string(++round) + "-";
    for (const std::string& guid : {prefix + "1", prefix + "2"}) {
      HVXSendParameters parameters = minimalParameters();
      const std::string payload = text + guid + std::string(300, 'z');
      parameters.setData(hvx::Data(payload.begin(), payload.end()));
      ASSERT_TRUE(storeOutgoing(store(), parameters, guid)) << guid;
      std::filesystem::create_directories(files / guid);
      std::ofstream(files / guid / "attachment") << "x";
      store()->deleteOutgoingMessageWithGUIDAlternateGUID(guid, std::nullopt);
    }
    // Starts at -1, so that a block that never ran cannot pass for one that found no rows.
    int64_t deletedRowsSeen = -1;
    switch (next) {
      case Next::storeWrite:
        // The clock is not advanced in this case, so the deletions cannot be done by the wait's
        // end; only the write can take them along.
        store()->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
            minimalParameters(), prefix + "kept", false, true, platform::Queue::main(), nullptr);
        runStoreQueuesOnly();
        break;
      case Next::otherBlock:
        // Counts from inside the worker's block, because the deletions must be done before the
        // block sees the database, not merely by the time it has finished. The locals are captured
        // by reference, so the queues have to run before this round ends.
        HVXDatabasePerformBlock(
            [&] {
              // In LIKE the underscore matches exactly one character: d1-_ finds d1-1 and d1-2 but
              // not d1-kept.
              deletedRowsSeen = hvx::test::countOnFile(
                  database, "SELECT COUNT(*) FROM outgoing_message WHERE guid LIKE '" + prefix + "_'");
            },
            false, kHVXDataProtectionClassD);
        runStoreQueuesOnly();
        EXPECT_EQ(deletedRowsSeen, 0) << round;
        break;
      case Next::nothing:
        engine_.advance(hvx::store::HVXDMessageStore::kDeletionWaitSeconds);
        break;
    }
    EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid LIKE '" + prefix + "_'"), 0) << round;
    for (const char* last : {"1", "2"}) EXPECT_FALSE(std::filesystem::exists(files / (prefix + last))) << round;
    if (next == Next::storeWrite) EXPECT_EQ(rows(kHVXDataProtectionClassD, "guid = '" + prefix + "kept'"), 1);
    // A row count of 0 does not prove the text gone, since SQLite can leave deleted bytes in free
    // space or in the write-ahead log. Both files are therefore searched byte by byte, and a log
    // that does not exist holds nothing.
    for (const std::filesystem::path& file : {database, std::filesystem::path(database.string() + "-wal")}) {
      if (!std::filesystem::exists(file)) continue;
      const std::vector<uint8_t> bytes = hvx::test::readFile(file);
      // The marker is the same in all rounds, so a text left over from an earlier round fails here
      // too.
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()), bytes.end())
          << file << " still holds a deleted text, round " << round;
    }
  }
}

TEST_F(MessageStoreOutgoingTest, AnAccountsDeleteRemovesOnlyRowsOfThatAccountOrMainAccount) {
  const std::filesystem::path files = root_.path() / "Library" / "Halvix" / "files";
  struct Case {
    const char* guid;
    const char* account;
    std::optional<std::string> mainAccount;
    bool deleted;
  };
  // Only account-1 is allowed to delete. The first row matches by its account and the second by
  // its main account; the last two match by neither, and a main account that is some other one
  // does not help.
  const Case cases[] = {
      {"own", "account-1", std::nullopt, true},
      {"via-main", "account-sub", std::string("account-1"), true},
      {"foreign", "account-2", std::nullopt, false},
      {"foreign-main", "account-2", std::string("account-3"), false},
  };
  for (const Case& c : cases) {
    HVXSendParameters parameters = minimalParameters(c.account);
    parameters.setMainAccountUUID(c.mainAccount);
    ASSERT_TRUE(storeOutgoing(store(), parameters, c.guid)) << c.guid;
    std::filesystem::create_directories(files / c.guid);
    log_->clear();
    store()->deleteOutgoingMessageWithGUIDAlternateGUIDOnAccounts(c.guid, std::nullopt, {"account-1"});
    EXPECT_EQ(rows(kHVXDataProtectionClassD, std::string("guid = '") + c.guid + "'"), c.deleted ? 0 : 1) << c.guid;
    // The directory has to share the fate of its row: removing it for a refused delete would leave
    // a kept message without its files.
    EXPECT_EQ(std::filesystem::exists(files / c.guid), !c.deleted) << c.guid;
    EXPECT_EQ(logged(std::string("Not deleting outgoing message ") + c.guid + " of another account"), !c.deleted)
        << c.guid;
  }
  // Nothing postponed for the kept rows: a later sweep must not remove them after all.
  EXPECT_EQ(hvx::test::countOnFile(databasePath(kHVXDataProtectionClassD), "SELECT COUNT(*) FROM outgoing_messages_to_delete"),
            0);
}

TEST_F(MessageStoreOutgoingTest, ReadsGiveNoneWhenNothingMatchesAndAnEmptyListForNoAccounts) {
  // Nothing has been stored, so these reads find no match and return none, whereas the read for an
  // empty list of accounts returns a list that is present but empty. A caller has to handle both.
  EXPECT_FALSE(store()->allExpiredOutgoingMessages(10));
  EXPECT_FALSE(store()->allOutgoingMessagesPendingDeleteWithLimit(10));
  auto none = store()->allUnsentOutgoingMessagesForAccountsLocalDestinationDeviceIDHardLimit({}, std::nullopt, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(store()->largestPayloadSizeAccountUUID());
  EXPECT_TRUE(store()->cadenzIdentifiersOverrideForAccountWithGUIDPriority(std::string("account-1"), 200).empty());
}

TEST_F(MessageStoreOutgoingTest, UsageBudgetIdentifiersCollapseAcrossRows) {
  for (const char* guid : {"a", "b", "c"}) {
    HVXSendParameters parameters = minimalParameters();
    // Rows a and b carry {x, y} and c carries {x, z}: six identifiers in all, of which three are
    // distinct.
    parameters.setCadenzIdentifiersOverride(std::vector<std::string>{"x", std::string(guid) == "c" ? "z" : "y"});
    ASSERT_TRUE(storeOutgoing(store(), parameters, guid));
  }
  EXPECT_EQ(store()->cadenzIdentifiersOverrideForAccountWithGUIDPriority(std::string("account-1"), 200),
            (std::set<std::string>{"x", "y", "z"}));
}

TEST_F(MessageStoreOutgoingTest, TheMigrationVersionReadsZeroUntilWritten) {
  // Zero means that no version was ever written, so a real version has to be above it to be told
  // apart.
  EXPECT_EQ(store()->internalMigrationVersionOnDatabase(), 0);
  store()->updateInternalMigrationVersionOnDatabaseWithValue(100);
  EXPECT_EQ(store()->internalMigrationVersionOnDatabase(), 100);
}

}  // namespace
