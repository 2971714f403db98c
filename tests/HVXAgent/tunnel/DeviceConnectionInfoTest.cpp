#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/HVXDeviceConnectionInfo.h"
#include "HVXAgent/tunnel/HVXPortMap.h"
#include "HVXAgent/tunnel/SimpleObjectTables.h"
#include "platform/runtime/Random.h"

namespace {

// An object that counts how many of its kind are alive, so a test sees every reference drop.
struct RecordTestCounted {
  // The counter belongs to the test and is held by plain pointer, so it must outlive every table
  // that still holds one of these objects.
  explicit RecordTestCounted(int* alive) : alive_(alive) { ++*alive_; }
  ~RecordTestCounted() { --*alive_; }
  int* alive_;
};

// The pointer is typed void as the tables want it, but make_shared remembers the real type, so the
// last release still runs the destructor that lowers the count.
std::shared_ptr<void> countedObject(int* alive) { return std::make_shared<RecordTestCounted>(alive); }

// Reads the first elementCount slots in storage order, without sorting, so a test can see which
// slot an element ended up in.
std::vector<uint32_t> uint32Keys(const SimpleUInt32ToObjectTable& table) {
  std::vector<uint32_t> keys;
  for (int32_t i = 0; i < table.elementCount; ++i) keys.push_back(table.elements[i].key);
  return keys;
}

}  // namespace

TEST(DeviceConnectionInfoCIDTest, HandsOutTheLowestFreeIDAndKeepsZeroReserved) {
  HVXDeviceConnectionInfo record;
  EXPECT_EQ(record.nextAvailableLocalCID(), 1);
  EXPECT_EQ(record.nextAvailableLocalCID(), 2);
  EXPECT_EQ(record.nextAvailableLocalCID(), 3);
  record.clearLocalCID(2);
  EXPECT_EQ(record.nextAvailableLocalCID(), 2);
  // Giving back 0 is refused. Were it accepted, the next call would answer 0 rather than 4, the
  // lowest free ID while 1, 2 and 3 are out.
  record.clearLocalCID(0);
  EXPECT_TRUE(record.localCIDIsUsed(0));
  EXPECT_EQ(record.nextAvailableLocalCID(), 4);
}

TEST(DeviceConnectionInfoCIDTest, ExhaustedSetAnswers65535AndNeverHandsItOut) {
  HVXDeviceConnectionInfo record;
  // Takes 1 to 65534, which is every ID that can be handed out, as 0 is reserved and 65535 is the
  // answer for a full set.
  for (uint32_t i = 1; i < 65535; ++i) ASSERT_EQ(record.nextAvailableLocalCID(), i);
  EXPECT_EQ(record.nextAvailableLocalCID(), 65535);
  EXPECT_FALSE(record.localCIDIsUsed(65535));
  // One returned ID is enough to leave the exhausted state, and the search finds it in the middle
  // of the full range.
  record.clearLocalCID(700);
  EXPECT_EQ(record.nextAvailableLocalCID(), 700);
}

TEST(DeviceConnectionInfoTableTest, ReplacesInPlaceGrowsWhenFullAndReleasesWhatItDrops) {
  int alive = 0;
  SimpleUInt32ToObjectTable table;
  SimpleUInt32ToObjectTable_Init(&table, 32);
  // 32 distinct keys fill the 32 slots exactly, and the table must not grow until a further key
  // arrives.
  for (uint32_t key = 0; key < 32; ++key) SimpleUInt32ToObjectTable_SetObjectForKey(&table, key, countedObject(&alive));
  EXPECT_EQ(table.tableSize, 32);
  // The replacement is built while the table still holds the old object, so the two cannot share
  // an address and comparing raw pointers is a sound test for a swap.
  void* before = SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&table, 5);
  SimpleUInt32ToObjectTable_SetObjectForKey(&table, 5, countedObject(&alive));
  EXPECT_EQ(table.elementCount, 32);
  EXPECT_EQ(alive, 32);  // the replaced object went
  EXPECT_NE(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&table, 5), before);
  EXPECT_EQ(table.elements[5].key, 5u);  // in the same place

  // Key 1000 is the 33rd element. It finds no free slot, so the array doubles from 32 to 64 and
  // the old elements must survive the move.
  SimpleUInt32ToObjectTable_SetObjectForKey(&table, 1000, countedObject(&alive));
  EXPECT_EQ(table.tableSize, 64);
  EXPECT_EQ(table.elementCount, 33);
  for (uint32_t key = 0; key < 32; ++key) EXPECT_NE(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&table, key), nullptr);
  EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&table, 77), nullptr);
  SimpleUInt32ToObjectTable_Free(&table);
  EXPECT_EQ(alive, 0);
}

TEST(DeviceConnectionInfoTableTest, RemovalMovesTheLastElementIntoTheGap) {
  int alive = 0;
  SimpleUInt32ToObjectTable table;
  SimpleUInt32ToObjectTable_Init(&table, 4);
  for (uint32_t key : {10u, 20u, 30u}) SimpleUInt32ToObjectTable_SetObjectForKey(&table, key, countedObject(&alive));
  // Key 10 sits in slot 0 of 10, 20, 30. The last element, 30, is moved there, leaving 30, 20:
  // removal needs no shifting but does not keep insertion order.
  SimpleUInt32ToObjectTable_RemoveObjectForKey(&table, 10);
  EXPECT_EQ(uint32Keys(table), (std::vector<uint32_t>{30, 20}));
  EXPECT_EQ(alive, 2);
  SimpleUInt32ToObjectTable_RemoveObjectForKey(&table, 99);  // not there: logged, nothing changes
  EXPECT_EQ(table.elementCount, 2);
  SimpleUInt32ToObjectTable_Free(&table);
}

TEST(DeviceConnectionInfoTableTest, EnumerationRemovingEveryElementLeavesAnEmptyTable) {
  int alive = 0;
  SimpleStringToObjectTable table;
  // Room for two and five keys to store, so the table also has to grow before the enumeration
  // starts.
  SimpleStringToObjectTable_Init(&table, 2);
  for (const char* key : {"a", "b", "c", "d", "e"}) SimpleStringToObjectTable_SetObjectForKey(&table, key, countedObject(&alive));
  std::vector<std::string> visited;
  SimpleStringToObjectTable_Enumerate(&table, [&](const std::string& key, const std::shared_ptr<void>&, bool*, bool* remove) {
    visited.push_back(key);
    *remove = true;
  });
  EXPECT_EQ(visited.size(), 5u);  // each element once, though each removal moved the last forward
  EXPECT_EQ(table.elementCount, 0);
  EXPECT_EQ(alive, 0);
  // An emptied table keeps working: it takes new elements without another init.
  SimpleStringToObjectTable_SetObjectForKey(&table, "again", countedObject(&alive));
  EXPECT_NE(SimpleStringToObjectTable_ObjectForKey_NoRetain(&table, "again"), nullptr);
  SimpleStringToObjectTable_Free(&table);
  EXPECT_EQ(alive, 0);
}

TEST(DeviceConnectionInfoTableTest, EnumerationStopsWhereTheVisitorSaysAndTablesWithoutArraysDoNothing) {
  int alive = 0;
  SimpleUInt32ToObjectTable table;
  SimpleUInt32ToObjectTable_Init(&table, 8);
  for (uint32_t key = 1; key <= 4; ++key) SimpleUInt32ToObjectTable_SetObjectForKey(&table, key, countedObject(&alive));
  int calls = 0;
  // The visitor sets stop on its second call, so two of the four elements are never visited.
  SimpleUInt32ToObjectTable_Enumerate(&table, [&](uint32_t, const std::shared_ptr<void>&, bool* stop, bool*) {
    *stop = ++calls == 2;
  });
  EXPECT_EQ(calls, 2);
  SimpleUInt32ToObjectTable_Free(&table);

  SimpleUInt32ToObjectTable never;  // no array: set, lookup and remove are logged and do nothing
  // The table refuses the object, so the temporary pointer is its sole owner and it dies at the
  // end of this statement.
  SimpleUInt32ToObjectTable_SetObjectForKey(&never, 1, countedObject(&alive));
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&never, 1), nullptr);
  SimpleUInt32ToObjectTable_RemoveObjectForKey(&never, 1);
  EXPECT_EQ(never.elementCount, 0);
}

TEST(DeviceConnectionInfoPortMapTest, NewRecordTakesTheLowPortsAndTheTwoTunnelPorts) {
  HVXDeviceConnectionInfo record;
  HVXPortMap& map = record.portMap();
  for (uint32_t port : {0u, 1u, 1023u, 1024u, 1025u}) EXPECT_TRUE(hvx::tunnel::portMapIsTaken(map, static_cast<uint16_t>(port))) << port;
  EXPECT_FALSE(hvx::tunnel::portMapIsTaken(map, 1026));
  // The last assigned port starts at 1024, although 1025 is taken as well.
  EXPECT_EQ(map.lastAssignedPort, 1024);
  HVXPortMapAllocatePort(&map, 1025);  // refused: still taken, nothing else moved
  EXPECT_TRUE(hvx::tunnel::portMapIsTaken(map, 1025));
  HVXPortMapReleasePort(&map, 1025);
  EXPECT_FALSE(hvx::tunnel::portMapIsTaken(map, 1025));
  HVXPortMapReleasePort(&map, 1025);  // refused: already free
  EXPECT_FALSE(hvx::tunnel::portMapIsTaken(map, 1025));
  // 65535 is the highest value a 16-bit port can have, so this covers the last entry of the map.
  HVXPortMapAllocatePort(&map, 65535);
  EXPECT_TRUE(hvx::tunnel::portMapIsTaken(map, 65535));
}

TEST(DeviceConnectionInfoPortMapTest, RandomPortsStayBetween2000And65534) {
  platform::Random::seed(24);
  HVXPortMap map;
  HVXPortMapInit(&map);
  uint16_t lowest = 65535, highest = 0;
  for (int i = 0; i < 20000; ++i) {
    uint16_t port = 0;
    ASSERT_EQ(HVXPortMapGetRandomPort(&map, &port), 0);
    lowest = std::min(lowest, port);
    highest = std::max(highest, port);
  }
  EXPECT_GE(lowest, 2000);
  EXPECT_LE(highest, 65534);
  EXPECT_LT(lowest, 2100);  // the whole range is used
  EXPECT_GT(highest, 65400);
  EXPECT_EQ(HVXPortMapGetRandomPort(&map, nullptr), 0);
  platform::Random::reseedFromEntropy();
}

TEST(DeviceConnectionInfoLinkConnectTest, CallbacksRunInOrderOnceAndCancelByID) {
  // An empty id marks a call that did not come from a search for one particular callback.
  struct Call {
    std::string block;
    bool cancelled;
    std::optional<std::string> id;
  };
  std::vector<Call> calls;
  HVXDeviceConnectionInfo record;
  // The name is captured by value because the parameter is gone once the callback is returned. The
  // call list is captured by reference and is declared before the record, so it outlives the
  // callbacks stored there.
  auto blockNamed = [&calls](std::string name) -> HVXLinkConnectBlock {
    return [&calls, name](bool cancelled, const std::optional<std::string>& id, bool* succeeded) {
      calls.push_back({name, cancelled, id});
      if (id && *id == name && succeeded) *succeeded = true;
    };
  };
  record.addBlocksOnLinkConnect(nullptr);  // ignored
  for (const char* name : {"a", "b", "c"}) record.addBlocksOnLinkConnect(blockNamed(name));
  ASSERT_EQ(record.blocksOnLinkConnectCount(), 3u);

  // Starts as true so that a cancel call which wrongly wrote a failure would be noticed.
  bool succeeded = true;
  record.cancelBlockOnLinkConnectWithIDCancelSucceeded(std::string("a"), nullptr);  // no flag: nothing
  record.cancelBlockOnLinkConnectWithIDCancelSucceeded(std::nullopt, &succeeded);  // no ID: nothing
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(succeeded);

  record.cancelBlockOnLinkConnectWithIDCancelSucceeded(std::string("nobody"), &succeeded);
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(record.blocksOnLinkConnectCount(), 3u);  // unclaimed: every callback stays

  calls.clear();
  record.cancelBlockOnLinkConnectWithIDCancelSucceeded(std::string("b"), &succeeded);
  EXPECT_TRUE(succeeded);
  ASSERT_EQ(calls.size(), 2u);  // a asked first and stays; the search ends at b
  EXPECT_EQ(calls[1].block, "b");
  EXPECT_EQ(record.blocksOnLinkConnectCount(), 2u);

  // With b gone, a and c run in the order they were added, and the list is empty afterwards, so no
  // callback can run twice.
  calls.clear();
  record.performBlocksOnLinkConnect();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].block, "a");
  EXPECT_EQ(calls[1].block, "c");
  EXPECT_FALSE(calls[0].cancelled);
  EXPECT_FALSE(calls[0].id);
  EXPECT_EQ(record.blocksOnLinkConnectCount(), 0u);

  calls.clear();
  record.addBlocksOnLinkConnect(blockNamed("d"));
  record.cancelBlocksOnLinkConnect();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].cancelled);
  EXPECT_EQ(record.blocksOnLinkConnectCount(), 0u);
}

TEST(DeviceConnectionInfoLinkConnectTest, EachRecordHasItsOwnRandomInstanceID) {
  HVXDeviceConnectionInfo first, second;
  EXPECT_NE(first.selfInstanceID(), second.selfInstanceID());
  EXPECT_NE(first.selfInstanceID(), HVXDeviceConnectionInfo::UUIDBytes{});
  EXPECT_EQ(first.utunSocket, -1);
  // The first port goes into the upper 16 bits and the second into the lower: 1024 * 65536 + 1024
  // = 67109888.
  EXPECT_EQ(HVXDeviceConnectionInfo::portKey(1024, 1024), 1024u * 65536u + 1024u);
}
