// The record store's queue and its sections on real threads: blocks run in submission order, a
// waiting perform from the queue itself runs inline, and writers on several threads saving
// through the section never lose or mix up a row.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/ProductionEngine.h"
#include "platform/tabulo/Tabulo.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

constexpr std::array<TBLOPropertyDescriptor, 1> kColumns = {{{"name", kTBLOPropertyKindText, kTBLOPropertyFlagNotNull}}};
const TBLORecordClass kThings{"things", kColumns};

// The store's queues on real threads: a production engine of the test's own, whose destruction
// joins the threads of the queues the test released.
class TabuloConcurrencyTest : public ::testing::Test {
 protected:
  platform::ProductionEngine engine_;
};

TEST_F(TabuloConcurrencyTest, BlocksRunInSubmissionOrderAndAWaitFromTheWorkerRunsInline) {
  TBLORecordStoreRef store = TBLOCreateThreadedRecordStore("order-test");
  std::vector<int> order;  // touched only on the store's queue
  for (int i = 0; i < 200; ++i) store->performBlock([&order, i] { order.push_back(i); }, false);
  bool nested = false;
  store->performBlock(
      [&] {
        EXPECT_TRUE(store->isOnQueue());
        store->performBlock([&] { nested = true; }, true);
      },
      true);
  EXPECT_TRUE(nested);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  store->performBlockAfterDelay([&] { order.push_back(-1); }, 0);
  store->performBlock([] {}, true);
  EXPECT_EQ(order.back(), -1);
}

TEST_F(TabuloConcurrencyTest, WritersOnSeveralThreadsEachGetTheirOwnRows) {
  hvx::test::TemporaryDirectory directory("hvx-tabulo-threads");
  TBLORecordStoreRef store = TBLOCreateThreadedRecordStore("threads-test");
  TBLODatabaseSetup setup;
  setup.path = [&] { return directory.path() / "things.db"; };
  setup.createTables = [](TBLOSqliteDatabase& database) { database.createTablesForClass(kThings); };
  setup.configureConnection = [](TBLOSqliteDatabase& database) { return database.performSQL("PRAGMA journal_mode = WAL;"); };
  setup.schemaVersion = 1;
  ASSERT_TRUE(store->ensureDatabaseSetup(setup));

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> failures{0};
  TBLOSpinLock spin;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          // Through the store's queue, waiting.
          store->performBlock(
              [&] {
                std::lock_guard<std::recursive_mutex> guard(store->section());
                TBLORecordRef record = TBLORecordCreate(kThings);
                TBLORecordSetProperty(record, 0, std::optional<std::string>(name));
                store->addRecord(record);
                if (!store->save() || TBLORecordCopyStringProperty(store->copyInstanceOfClassWithUID(kThings, record->recordID()), 0) != name) {
                  ++failures;
                }
              },
              true);
        } else {
          // On this thread, inside the section and a record's spin lock.
          store->performLockedWithSpinLock(spin, [&] {
            TBLORecordRef record = TBLORecordCreate(kThings);
            TBLORecordSetProperty(record, 0, std::optional<std::string>(name));
            store->addRecord(record);
            if (!store->save() || TBLORecordCopyStringProperty(store->copyInstanceOfClassWithUID(kThings, record->recordID()), 0) != name) {
              ++failures;
            }
          });
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  int64_t rows = 0;
  store->performLocked([&] {
    TBLOSqliteStatementRef statement = store->database()->statement("SELECT COUNT(DISTINCT name) FROM things;");
    rows = statement->integer64Result();
    statement->reset();
  });
  EXPECT_EQ(rows, kThreads * kEach);
}

}  // namespace
