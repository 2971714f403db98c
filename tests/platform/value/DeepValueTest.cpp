#include <gtest/gtest.h>

#include "platform/value/Value.h"

using hvx::Value;
using hvx::ValueDictionary;

namespace {

constexpr int kDepth = 100000;

// An array nested kDepth deep around a single string, built by code.
Value deepArray(const char* leaf) {
  Value v(leaf);
  for (int i = 0; i < kDepth; ++i) v = Value(Value::Array{std::move(v)});
  return v;
}

Value deepDictionary() {
  Value v(1);
  for (int i = 0; i < kDepth; ++i) v = Value(ValueDictionary{{"k", std::move(v)}});
  return v;
}

// Each of these would take one stack frame per level if written recursively; under ASan the
// stack holds far fewer than 100,000 such frames.
TEST(DeepValue, DestroysWithoutRecursion) {
  { Value v = deepArray("leaf"); }
  { Value v = deepDictionary(); }
  {
    Value shared = deepArray("leaf");
    Value a(Value::Array{shared, shared});
    Value b = a;
  }  // every owner goes, in some order; only the last one frees
}

TEST(DeepValue, ReassigningADeepValueFreesTheOldOne) {
  Value v = deepArray("old");
  v = Value(1);
  EXPECT_EQ(v.int64Value(), 1);
  Value w = deepDictionary();
  w = deepDictionary();
}

TEST(DeepValue, ComparesWithoutRecursion) {
  const Value a = deepArray("leaf");
  const Value b = deepArray("leaf");
  const Value c = deepArray("other");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(deepDictionary() == deepDictionary());
}

TEST(DeepValue, DescribesWithoutRecursion) {
  const std::string text = deepArray("leaf").description();
  EXPECT_EQ(text.size(), 2u * kDepth + 6);
  EXPECT_EQ(text.substr(kDepth - 1, 8), "[\"leaf\"]");
}

TEST(DeepValue, MutatingAnUnsharedCopyInsideADeepValue) {
  Value v = deepArray("leaf");
  Value copy = v;
  copy.mutableArray()->push_back(2);
  EXPECT_FALSE(v == copy);
  EXPECT_EQ(v.arrayValue()->size(), 1u);
}

}  // namespace
