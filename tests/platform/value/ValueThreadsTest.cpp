#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/value/Value.h"

using hvx::Value;
using hvx::ValueDictionary;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;

Value message(int n) {
  Value::Array handles;
  for (int i = 0; i < 10; ++i) handles.emplace_back("handle-" + std::to_string(i));
  return Value(ValueDictionary{
      {"n", n},
      {"payload", hvx::Data(256, static_cast<uint8_t>(n))},
      {"handles", handles},
      {"inner", ValueDictionary{{"list", Value::Array{Value::Array{1, 2}, ValueDictionary{{"k", "v"}}}}}},
  });
}

// Copies of one value go to several threads, which read them, change their own copy (which
// unshares it) and drop it, while the owner keeps reading the original.
TEST(ValueThreads, CopiesThatShareStorageAreChangedAndDroppedOnTheirOwnThreads) {
  const Value original = message(1);
  const std::string before = original.description();
  for (int round = 0; round < kRounds / 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([copy = original, t]() mutable {
        EXPECT_EQ(copy, message(1));
        ValueDictionary& d = *copy.mutableDictionary();
        d.set("n", t);
        d.find("handles")->mutableArray()->push_back("added");
        d.find("inner")->mutableDictionary()->erase("list");
        EXPECT_NE(copy, message(1));
      });
    }
    EXPECT_EQ(original.description(), before);
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(original, message(1));
}

// The last owner of shared storage frees it, whichever thread that is; each thread reads its
// copy right before dropping it.
TEST(ValueThreads, LastOwnerFreesOnWhicheverThreadDropsLast) {
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Value> copies(kThreads, message(round));
    Value shared(Value::Array{message(round), message(round)});
    for (Value& copy : copies) copy = shared;
    shared = Value();
    std::vector<std::thread> threads;
    for (Value& copy : copies) {
      threads.emplace_back([held = std::move(copy)]() mutable {
        EXPECT_EQ(held.arrayValue()->size(), 2u);
        (void)held.description();
        held = Value();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
}

}  // namespace
