// The sentinel alias of a peer's account info rewritten into the pair's phone number, and what
// of the peer's values counts as absent.
#include "HVXAgent/lifecycle/sync/RemoteAccountInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/Logger.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
namespace sync = hvx::lifecycle::sync;

// The key constants are string views, while the dictionaries built here take their keys as
// strings.
std::string k(std::string_view name) { return std::string(name); }

Value entry(const std::string& alias, int64_t status) {
  return Value(ValueDictionary{{k(kHVXServiceDefaultsAliasKey), Value(alias)},
                               {k(kHVXServiceDefaultsAliasStatusKey), Value(status)}});
}

// Takes a plain Value and not an array, so that a case can pass a list of the wrong kind, as a
// peer might.
ValueDictionary withAliases(Value aliases) { return ValueDictionary{{k(kHVXServiceDefaultsAliasesKey), std::move(aliases)}}; }
ValueDictionary withVetted(Value vetted) { return ValueDictionary{{k(kHVXServiceDefaultsVettedAliasesKey), std::move(vetted)}}; }

// One rewrite: the info, the pair's phone number, and the list it must give.
struct RewriteCase {
  const char* name;
  ValueDictionary info;
  std::optional<std::string> phone;
  Value::Array expected;
};

class RemoteAccountInfoTest : public ::testing::Test {
 protected:
  // The logger is shared by the whole process, so TearDown puts its settings back for the tests
  // that follow.
  void SetUp() override { hvx::Logger::shared().setStandardErrorLoggingEnabled(false); }
  void TearDown() override { hvx::Logger::shared().resetSettingsForTesting(); }
};

// A replaced sentinel hands its position and status to the number: a mail entry followed by the
// sentinel with status 1 becomes the mail entry followed by "+1555" with status 1. Only a number
// that is appended for lack of a sentinel gets status 3.
TEST_F(RemoteAccountInfoTest, AliasEntriesTakeThePhoneNumberInPlaceOfTheSentinel) {
  const Value sentinel = entry("__hvx_sentinel_alias__", 1);
  const Value mail = entry("a@example.com", 3);
  const RewriteCase cases[] = {
      {"sentinel replaced, its status kept", withAliases(Value(Value::Array{mail, sentinel})), "+1555",
       {mail, entry("+1555", 1)}},
      {"sentinel in another case", withAliases(Value(Value::Array{entry("__HVX_Sentinel_Alias__", 3)})), "+1555",
       {entry("+1555", 3)}},
      {"no sentinel: the number appended as validated", withAliases(Value(Value::Array{mail})), "+1555",
       {mail, entry("+1555", 3)}},
      {"no number: the sentinel stripped", withAliases(Value(Value::Array{sentinel, mail})), std::nullopt, {mail}},
      {"no number, no sentinel: unchanged", withAliases(Value(Value::Array{mail})), std::nullopt, {mail}},
      {"entries without an alias dropped",
       withAliases(Value(Value::Array{Value("a@example.com"), Value(ValueDictionary{}),
                                      Value(ValueDictionary{{k(kHVXServiceDefaultsAliasKey), Value(int64_t{4})}}), mail})),
       std::nullopt,
       {mail}},
      {"aliases of the wrong kind count as none", withAliases(Value("a@example.com")), "+1555", {entry("+1555", 3)}},
      {"no aliases", ValueDictionary{}, std::nullopt, {}},
  };
  // The trace puts the case's name into a failure message, since the cases share a single check.
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync::aliasEntriesWithPhoneNumber(c.info, c.phone), c.expected);
  }
}

// Vetted aliases are plain strings without a status, so entries that are empty or not strings are
// simply dropped. The number is added only if the list does not hold it yet, ignoring case: with
// "Tel:X" present, "tel:x" adds nothing and the existing spelling stays.
TEST_F(RemoteAccountInfoTest, VettedAliasesTakeThePhoneNumberOnce) {
  const Value mail("a@example.com");
  const Value sentinel(kHVXServiceDefaultsSentinelAlias);
  const RewriteCase cases[] = {
      {"sentinel replaced", withVetted(Value(Value::Array{sentinel, mail})), "+1555", {Value("+1555"), mail}},
      {"number appended", withVetted(Value(Value::Array{mail})), "+1555", {mail, Value("+1555")}},
      {"number held in another case: not again", withVetted(Value(Value::Array{Value("Tel:X")})), "tel:x",
       {Value("Tel:X")}},
      {"no number: sentinel dropped", withVetted(Value(Value::Array{sentinel, mail})), std::nullopt, {mail}},
      {"empty and non-string entries dropped",
       withVetted(Value(Value::Array{Value(""), Value(int64_t{3}), Value(ValueDictionary{}), mail})), std::nullopt,
       {mail}},
      {"a list of the wrong kind counts as none", withVetted(Value("a@example.com")), "+1555", {Value("+1555")}},
      {"no list, no number", ValueDictionary{}, std::nullopt, {}},
  };
  // The expected lists are compared in order, so the number must stand where the sentinel stood
  // or, if there was none, at the end.
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync::vettedAliasesWithPhoneNumber(c.info, c.phone), c.expected);
  }
}

// Entries that are not dictionaries or have an empty alias are passed over, not taken as the end
// of the search. Here the number 1 and the empty alias are skipped, "+1555" is taken and "+1666"
// is never used.
TEST_F(RemoteAccountInfoTest, ThePhoneNumberIsTheFirstNonEmptyAlias) {
  EXPECT_EQ(sync::phoneNumberFromInfo(withAliases(
                Value(Value::Array{Value(int64_t{1}), entry("", 3), entry("+1555", 3), entry("+1666", 3)}))),
            "+1555");
  EXPECT_EQ(sync::phoneNumberFromInfo(withAliases(Value(Value::Array{entry("", 3)}))), std::nullopt);
  // A dictionary where the alias array should be counts as no aliases, just like a missing key.
  EXPECT_EQ(sync::phoneNumberFromInfo(withAliases(Value(ValueDictionary{}))), std::nullopt);
  EXPECT_EQ(sync::phoneNumberFromInfo(ValueDictionary{}), std::nullopt);
}

}  // namespace
