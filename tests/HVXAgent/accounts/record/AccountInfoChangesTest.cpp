/*
 * Pins down the pure functions that decide whether a change to accountInfo is a real change and
 * which keys an outside update may touch. The tests pass values and dictionaries straight in, with
 * no account, registry or fixture. Value comparison comes first, then the search for the first
 * changed key that builds on the same rules, then the markers that mean removal, and last the
 * filter that splits an update into kept and refused keys.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/accounts/AccountInfoChanges.h"
#include "HVXAgent/accounts/AccountInfoUpdateKeys.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::accounts::accountInfoValueChanges;
using hvx::accounts::firstChangedAccountInfoKey;
using hvx::accounts::isAccountInfoRemovalMarker;

// Builds an array of string values in the order given; the order matters because the same elements
// serve for both list and set comparisons.
Value list(std::initializer_list<const char*> items) {
  Value::Array array;
  for (const char* item : items) array.push_back(Value(item));
  return Value(array);
}

// Two values are equal only when kind and content both match: the string "5", the integer 5 and
// the real 5.0 all differ from one another, whereas signed and unsigned 5 are the same integer. A
// null proposal counts as a change even over a stored null, but an empty string over an empty
// string does not.
TEST(AccountInfoChangesTest, ValueChangeByKindAndValue) {
  struct Case {
    const char* what;
    std::optional<Value> stored;  // none: the key is missing
    Value proposed;
    // Compares arrays without regard to order: {a, b} against {b, a} is a change as a list and no
    // change as a set.
    bool asSet;
    bool changes;
  };
  const Case cases[] = {
      {"missing key", std::nullopt, Value("x"), false, true},
      {"missing key, empty string", std::nullopt, Value(""), false, true},
      {"null marker over a value", Value("x"), Value(), false, true},
      {"null marker over null", Value(), Value(), false, true},
      {"same string", Value("x"), Value("x"), false, false},
      {"other string", Value("x"), Value("y"), false, true},
      {"letter case counts", Value("x"), Value("X"), false, true},
      {"empty string over a string", Value("x"), Value(""), false, true},
      {"empty string over an empty string", Value(""), Value(""), false, false},
      {"number over a string of its text", Value("5"), Value(5), false, true},
      {"string over a number", Value(5), Value("5"), false, true},
      {"real over an integer of the same number", Value(5), Value(5.0), false, true},
      {"boolean over an integer", Value(1), Value(true), false, true},
      {"same integer", Value(int64_t{5}), Value(uint64_t{5}), false, false},
      {"same boolean", Value(true), Value(true), false, false},
      {"data", Value(hvx::Data{1, 2}), Value(hvx::Data{1, 2}), false, false},
      {"list in order", list({"a", "b"}), list({"a", "b"}), false, false},
      {"list reordered", list({"a", "b"}), list({"b", "a"}), false, true},
      {"set reordered", list({"a", "b"}), list({"b", "a"}), true, false},
      {"set with another element", list({"a", "b"}), list({"a", "c"}), true, true},
      {"set with one element more", list({"a"}), list({"a", "b"}), true, true},
      {"dictionary in another key order",
       Value(ValueDictionary{{"s", Value(5)}, {"e", Value(-1)}}),
       Value(ValueDictionary{{"e", Value(-1)}, {"s", Value(5)}}), false, false},
      {"dictionary with a nested change",
       Value(ValueDictionary{{"s", Value(5)}}), Value(ValueDictionary{{"s", Value(4)}}), false, true},
      {"list over a dictionary", Value(ValueDictionary{}), Value(Value::Array{}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing key is passed as a null pointer, which keeps it apart from a key stored with a
    // null value.
    EXPECT_EQ(accountInfoValueChanges(c.stored ? &*c.stored : nullptr, c.proposed, c.asSet), c.changes);
  }
}

// The answer follows the order of the proposed change, not that of the stored dictionary: for {b:
// "y", a: 2} both keys differ and "b" is returned because it comes first. Keys that repeat their
// stored value are passed over, and std::nullopt means nothing changed.
TEST(AccountInfoChangesTest, FirstChangedKeyStopsAtTheFirstAndSkipsUnchanged) {
  const ValueDictionary stored{{"a", Value(1)}, {"b", Value("x")}, {"v", list({"p", "q"})}};
  struct Case {
    const char* what;
    ValueDictionary changes;
    std::optional<std::string> first;
  };
  const Case cases[] = {
      {"empty change", {}, std::nullopt},
      {"repeats the stored values", {{"a", Value(1)}, {"b", Value("x")}}, std::nullopt},
      {"second key changes", {{"a", Value(1)}, {"b", Value("y")}}, "b"},
      {"first of two changes", {{"b", Value("y")}, {"a", Value(2)}}, "b"},
      {"new key", {{"a", Value(1)}, {"c", Value(false)}}, "c"},
      {"set key reordered", {{"v", list({"q", "p"})}}, std::nullopt},
  };
  // Keys named here are compared as sets, so {q, p} over the stored {p, q} is no change for "v".
  const std::string_view setKeys[] = {"v"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(firstChangedAccountInfoKey(stored, c.changes, setKeys), c.first);
  }
  EXPECT_EQ(firstChangedAccountInfoKey(stored, {{"v", list({"q", "p"})}}), "v");  // a list keeps its order
}

// Zero, false, a blank and an empty array are ordinary values to be stored; treating one of them
// as a marker would delete a setting that someone had set.
TEST(AccountInfoChangesTest, RemovalMarkersAreNullAndTheEmptyString) {
  EXPECT_TRUE(isAccountInfoRemovalMarker(Value()));
  EXPECT_TRUE(isAccountInfoRemovalMarker(Value("")));
  EXPECT_FALSE(isAccountInfoRemovalMarker(Value(" ")));
  EXPECT_FALSE(isAccountInfoRemovalMarker(Value(0)));
  EXPECT_FALSE(isAccountInfoRemovalMarker(Value(false)));
  EXPECT_FALSE(isAccountInfoRemovalMarker(Value(Value::Array{})));
}

// The update mixes permitted and refused keys so that both results can be checked for order as
// well as content.
TEST(AccountInfoUpdateKeysTest, OutsideUpdatesKeepOnlyTheKeysTheyMayChange) {
  const ValueDictionary update{
      {std::string(kHVXServiceDefaultsAccountTypeKey), Value(2)},
      {std::string(kHVXServiceDefaultsLoginAsKey), Value("someone@example.com")},
      {std::string(kHVXServiceDefaultsRegistrationInfoKey), Value(ValueDictionary{})},
      {std::string(kHVXServiceDefaultsDisplayNameKey), Value("someone@example.com")},
      {std::string(kHVXServiceDefaultsPrimaryAccountKey), Value("P")},
      {std::string(kHVXServiceDefaultsServiceNameKey), Value("other")},
      {std::string(kHVXServiceDefaultsPushTopicKey), Value("other")},
      {std::string(kHVXServiceDefaultsAliasesKey), Value(Value::Array{})},
      {std::string(kHVXServiceDefaultsServerHostKey), Value("example.net")},
      {std::string(kHVXServiceDefaultsProfileKey), Value(ValueDictionary{})},
  };
  // Each key of the update lands in exactly one of the two lists, and both keep the update's
  // order. The expected names are written out as text, so a changed key constant also fails here.
  std::vector<std::string> refused;
  ValueDictionary allowed = hvx::accounts::keysOutsideUpdateMayChange(update, &refused);
  std::vector<std::string> kept;
  for (const auto& entry : allowed) kept.push_back(entry.first);
  EXPECT_EQ(kept, (std::vector<std::string>{"LoginAs", "DisplayName", "Aliases", "Profile"}));
  EXPECT_EQ(refused, (std::vector<std::string>{"AccountType", "RegistrationInfo", "PrimaryAccount", "ServiceName",
                                                "PushTopic", "ServerHost"}));
}

}  // namespace
