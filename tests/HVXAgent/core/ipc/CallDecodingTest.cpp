/*
 * Checks which messages the call decoder accepts and what it gives back, against both protocol
 * tables: the daemon's requests and the listener's events. The parameterised tests walk every
 * operation of a table, start from valid sample arguments and change one thing at a time, so that
 * a refusal can be put down to that change. The later tests take single selectors for the finer
 * rules on sets, integer ranges, descriptors, errors, priorities and the descriptor hand-over.
 * Most messages are first written to a binary property list and read back, while malformed ones
 * are built by hand and given to the decoder directly.
 */
#include "HVXAgent/core/ipc/CallDecoding.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/ipc/ArgumentChecker.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "tests/HVXAgent/core/ipc/CallSamples.h"

namespace hvxtest {
namespace {

using hvx::CallDecodeResult;
using hvx::ProtocolOperation;
using hvx::ProtocolTable;
using hvx::ValueDictionary;

const ProtocolTable& requests() { return ProtocolTable::daemonProtocol(); }
const ProtocolTable& events() { return ProtocolTable::daemonListenerProtocol(); }

// Through the wire form, as the endpoint sees a message.
Value overTheWire(const Value& message) {
  hvx::PlistEncodeResult bytes = hvx::BinaryPlistWriter::encode(message);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so work only in
  // void functions.
  EXPECT_TRUE(bytes) << bytes.error;
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(*bytes.bytes);
  EXPECT_TRUE(decoded) << decoded.error;
  return *decoded.value;
}

// One descriptor is carried by default, which makes Uid 0 a valid reference. The table is passed
// apart from the operation so that a call of one table can also be tried against the other.
CallDecodeResult decode(const ProtocolOperation& operation, Value::Array arguments, const ProtocolTable& table,
                        size_t descriptors = 1) {
  return hvx::decodeCall(overTheWire(hvx::encodeCall(operation.selector, std::move(arguments))), table, descriptors);
}

// Probe values, and which kinds take each: written out here rather than derived from the checker.
struct Probe {
  const char* name;
  Value value;
};
// The names are the keys that acceptedProbes() lists, so a probe renamed or added here needs the
// same change there; one that is not listed is expected to be refused by every kind.
const std::vector<Probe>& probes() {
  static const std::vector<Probe> all{
      {"string", Value("p")},
      {"dictionary", Value(ValueDictionary{{"a", Value(1)}})},
      {"error dictionary", HVXError("d", 3).dictionaryRepresentation()},
      {"array", Value(Value::Array{Value(1), Value(2)})},
      {"integer", Value(7)},
      {"real", Value(1.5)},
      {"bool", Value(true)},
      {"data", Value(hvx::Data{1, 2})},
      {"date", Value(hvx::Date{1000.0})},
      {"uid 0", Value(hvx::Uid{0})},
      {"null", Value()},
  };
  return all;
}
// Null is taken by the object kinds but not by Bool, the sized integers or Double. Numbers are not
// converted: Double takes 1.5 but not 7, and Int32 takes 7 but not 1.5 or true, while Number takes
// all three. An error dictionary also passes as a plain Dictionary, but not the other way round.
const std::map<ArgumentKind, std::set<std::string>>& acceptedProbes() {
  using K = ArgumentKind;
  static const std::map<K, std::set<std::string>> accepted{
      {K::String, {"string", "null"}},
      {K::URL, {"string", "null"}},
      {K::Dictionary, {"dictionary", "error dictionary", "null"}},
      {K::List, {"array", "null"}},
      {K::Set, {"array", "null"}},
      {K::Number, {"integer", "real", "bool", "null"}},
      {K::Data, {"data", "null"}},
      {K::Error, {"error dictionary", "null"}},
      {K::IPCObject, {"uid 0", "null"}},
      {K::Bool, {"bool"}},
      {K::BoolByReference, {"bool"}},
      {K::Int32, {"integer"}},
      {K::UInt32, {"integer"}},
      {K::Int64, {"integer"}},
      {K::Double, {"real"}},
  };
  return accepted;
}

// The whole of both tables: each operation decodes with its own kinds, and with nothing else.
class TableWalk : public ::testing::TestWithParam<const ProtocolTable*> {};

TEST_P(TableWalk, EachOperationDecodesWithItsArgumentKinds) {
  const ProtocolTable& table = *GetParam();
  for (const ProtocolOperation& operation : table.operations()) {
    if (operation.disposition == hvx::OperationDisposition::FromHandOver) continue;  // see HandOver tests
    SCOPED_TRACE(std::string(operation.selector));
    const Value::Array arguments = sampleArguments(operation);
    CallDecodeResult result = decode(operation, arguments, table);
    // ASSERT, because the lines below read result.call, which a refused message does not provide.
    ASSERT_TRUE(result) << result.refusal;
    // Compares addresses: the call must refer to the table's own entry, not to a copy of it.
    EXPECT_EQ(&result.call->operation(), &operation);
    EXPECT_EQ(Value(result.call->arguments()), Value(arguments));
    // The call was encoded without a priority, which must read as 0.
    EXPECT_EQ(result.call->priority(), 0);
  }
}

TEST_P(TableWalk, EachArgumentOfAnotherKindIsRefused) {
  const ProtocolTable& table = *GetParam();
  for (const ProtocolOperation& operation : table.operations()) {
    if (operation.disposition == hvx::OperationDisposition::FromHandOver) continue;
    for (size_t position = 0; position < operation.arguments.size(); ++position) {
      const ArgumentKind kind = operation.arguments[position];
      for (const Probe& probe : probes()) {
        SCOPED_TRACE(std::string(operation.selector) + " argument " + std::to_string(position + 1) + " = " +
                     probe.name);
        Value::Array arguments = sampleArguments(operation);
        // Only this argument is replaced and the others stay valid samples, so a refusal comes
        // from the probe.
        arguments[position] = probe.value;
        // at() throws for a kind that the map lacks, so a new ArgumentKind used in a table fails
        // here until its accepted probes are listed.
        const bool accepted = acceptedProbes().at(kind).count(probe.name) > 0;
        CallDecodeResult result = decode(operation, arguments, table);
        EXPECT_EQ(bool(result), accepted) << result.refusal;
        if (!accepted) {
          // Refusals count arguments from one: a bad value at position 0 must be reported as
          // "argument 1".
          EXPECT_NE(result.refusal.find("argument " + std::to_string(position + 1)), std::string::npos);
        }
      }
    }
  }
}

TEST_P(TableWalk, OneArgumentFewerOrMoreIsRefused) {
  const ProtocolTable& table = *GetParam();
  for (const ProtocolOperation& operation : table.operations()) {
    if (operation.disposition == hvx::OperationDisposition::FromHandOver) continue;
    SCOPED_TRACE(std::string(operation.selector));
    Value::Array more = sampleArguments(operation);
    more.push_back(Value("extra"));
    EXPECT_FALSE(decode(operation, more, table));
    // An operation without arguments has none to drop, and pop_back on an empty array is
    // undefined.
    if (!operation.arguments.empty()) {
      Value::Array fewer = sampleArguments(operation);
      fewer.pop_back();
      EXPECT_FALSE(decode(operation, fewer, table));
    }
  }
}

// A selector of one table is unknown to the other (braskObject:objectContext: is in both).
TEST_P(TableWalk, OperationsOfTheOtherTableAreUnknown) {
  const ProtocolTable& table = *GetParam();
  // Tells the tables apart by address, which works because the parameters are pointers to the same
  // objects that requests() and events() return.
  const ProtocolTable& other = &table == &requests() ? events() : requests();
  for (const ProtocolOperation& operation : table.operations()) {
    if (other.find(operation.selector)) continue;
    CallDecodeResult result = decode(operation, sampleArguments(operation), other);
    EXPECT_FALSE(result) << operation.selector;
    // The reason is checked too, so that a refusal for some other cause does not pass for an
    // unknown selector.
    EXPECT_NE(result.refusal.find("unknown selector"), std::string::npos);
  }
}

// The table's name becomes part of the test name, so it must be unique and hold only characters
// that gtest allows there.
INSTANTIATE_TEST_SUITE_P(BothTables, TableWalk,
                         ::testing::Values(&ProtocolTable::daemonProtocol(), &ProtocolTable::daemonListenerProtocol()),
                         [](const auto& testInfo) { return std::string(testInfo.param->name()); });

// The result of find is dereferenced at once, so the selector must be one that the table holds.
// The same goes for event().
const ProtocolOperation& request(std::string_view selector) { return *requests().find(selector); }
const ProtocolOperation& event(std::string_view selector) { return *events().find(selector); }

TEST(CallDecoding, TheTwoRequestsWithoutHandlerDecodeLikeAnyOther) {
  for (std::string_view selector :
       {"authenticationChangedForAccount:", "sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier:"}) {
    const ProtocolOperation& operation = request(selector);
    EXPECT_TRUE(decode(operation, sampleArguments(operation), requests())) << selector;
    // An empty list must be refused, which shows that the argument count is checked for these two
    // as well.
    EXPECT_FALSE(decode(operation, {}, requests())) << selector;
  }
}

TEST(CallDecoding, SetsWithAnElementTwiceAreRefused) {
  const ProtocolOperation& listen = request("setListenerServices:commands:capabilities:");
  struct Case {
    const char* name;
    Value::Array services;
    bool accepted;
  };
  // Elements are compared by value and type. The integer 5 is the same whether signed or unsigned,
  // but differs from the real 5.0. The order of dictionary keys does not count, and two NaNs are
  // the same element here, although == on doubles says otherwise.
  const std::vector<Case> cases{
      {"distinct", {Value("a"), Value("b")}, true},
      {"empty", {}, true},
      {"same string", {Value("a"), Value("b"), Value("a")}, false},
      {"same integer, signed and unsigned", {Value(int64_t{5}), Value(uint64_t{5})}, false},
      {"integer and real of one number", {Value(5), Value(5.0)}, true},
      {"dictionaries equal in another key order",
       {Value(ValueDictionary{{"a", Value(1)}, {"b", Value(2)}}), Value(ValueDictionary{{"b", Value(2)}, {"a", Value(1)}})},
       false},
      {"two NaNs", {Value(std::numeric_limits<double>::quiet_NaN()), Value(std::numeric_limits<double>::quiet_NaN())},
       false},
  };
  for (const Case& c : cases) {
    // The commands and capabilities stay valid, so the services alone decide the outcome.
    CallDecodeResult result = decode(listen, {Value(c.services), Value(Value::Array{Value(227)}), Value(1)}, requests());
    EXPECT_EQ(bool(result), c.accepted) << c.name << ": " << result.refusal;
  }
  // The second set too, and the event table's set.
  EXPECT_FALSE(decode(listen, {Value(Value::Array{}), Value(Value::Array{Value(227), Value(227)}), Value(1)}, requests()));
  // Two separate Data values with the same single byte are one element twice: contents count, not
  // identity.
  EXPECT_FALSE(decode(event("session:invitationSentToTokens:shouldBreakBeforeMake:"),
                      {Value("s"), Value(Value::Array{Value(hvx::Data{1}), Value(hvx::Data{1})}), Value(false)}, events()));
}

TEST(CallDecoding, IntegersOutsideTheirRangeAreRefused) {
  struct Case {
    std::string_view selector;
    size_t position;
    Value value;
    bool accepted;
  };
  // Each position counts from zero, and the values sit on both sides of a limit. The account type
  // takes 2147483647 but not 2147483648, so it is a signed 32-bit number. Capabilities take
  // 4294967295 but not 4294967296, and -1 is refused rather than wrapped round to a large value.
  // The OTR test's priority takes the lowest int64_t but not 2^63, which is one above the highest,
  // nor the real 300.0, although it is a whole number.
  const std::vector<Case> cases{
      {"addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:", 3, Value(int64_t{2147483647}), true},
      {"addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:", 3, Value(int64_t{-2147483648LL}), true},
      {"addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:", 3, Value(int64_t{2147483648LL}), false},
      {"addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:", 3, Value(int64_t{-2147483649LL}), false},
      {"setListenerServices:commands:capabilities:", 2, Value(uint64_t{4294967295ULL}), true},
      {"setListenerServices:commands:capabilities:", 2, Value(uint64_t{4294967296ULL}), false},
      {"setListenerServices:commands:capabilities:", 2, Value(-1), false},
      {"cancelInvitation:withRemoteEndedReasonOverride:", 1, Value(0), true},
      {"startOTRTest:priority:", 1, Value(std::numeric_limits<int64_t>::min()), true},
      {"startOTRTest:priority:", 1, Value(uint64_t{1} << 63), false},
      {"startOTRTest:priority:", 1, Value(300.0), false},
  };
  for (const Case& c : cases) {
    const ProtocolOperation& operation = request(c.selector);
    Value::Array arguments = sampleArguments(operation);
    arguments[c.position] = c.value;
    CallDecodeResult result = decode(operation, arguments, requests());
    EXPECT_EQ(bool(result), c.accepted) << c.selector << " " << c.value.description() << ": " << result.refusal;
  }
}

TEST(CallDecoding, DescriptorsMustBeAmongThoseTheMessageCarries) {
  const ProtocolOperation& opened = event("openedSocket:forHandlerID:error:");
  // Varies the descriptor's index and the number the message is said to carry, independently of
  // each other.
  auto withUid = [&](uint64_t uid, size_t carried) {
    return decode(opened, {Value(hvx::Uid{uid}), Value("h"), Value()}, events(), carried);
  };
  // An index is valid while it is below the number carried: 2 of 3 passes, 1 of 1 does not. The
  // largest uint64_t against 8 would expose a check that adds one to the index, since the sum
  // wraps to 0.
  EXPECT_TRUE(withUid(0, 1));
  EXPECT_TRUE(withUid(2, 3));
  EXPECT_FALSE(withUid(0, 0));
  EXPECT_FALSE(withUid(1, 1));
  EXPECT_FALSE(withUid(std::numeric_limits<uint64_t>::max(), 8));
  // The claimed count is the number of descriptors the arguments refer to, here one, while
  // descriptorCount() is the number the message carries, here three.
  EXPECT_EQ(withUid(2, 3).call->claimedDescriptorCount(), 1u);
  EXPECT_EQ(withUid(2, 3).call->descriptorCount(), 3u);

  // A null in place of the descriptor refers to none, so the call is valid even when the message
  // carries none.
  CallDecodeResult absent = decode(opened, {Value(), Value("h"), HVXError("d", 1).dictionaryRepresentation()}, events(), 0);
  ASSERT_TRUE(absent) << absent.refusal;
  EXPECT_EQ(absent.call->claimedDescriptorCount(), 0u);
}

TEST(CallDecoding, UidsOutsideAnIPCObjectArgumentAreRefused) {
  // Index 0 with one descriptor carried would be valid in an IPCObject argument, so these refusals
  // are due to the place alone. The cases put it in a dictionary, in a list within a list and
  // directly in a set; the last check hides it in an error's userInfo.
  const Value uid(hvx::Uid{0});
  const std::vector<std::pair<std::string_view, Value::Array>> cases{
      {"updateAccount:withAccountInfo:", {Value("id"), Value(ValueDictionary{{"fd", uid}})}},
      {"addAliases:toAccount:", {Value(Value::Array{Value(Value::Array{uid})}), Value("id")}},
      {"registerForNotificationsOnServices:", {Value(Value::Array{uid})}},
  };
  for (const auto& [selector, arguments] : cases) {
    EXPECT_FALSE(decode(request(selector), arguments, requests(), 1)) << selector;
  }
  EXPECT_FALSE(decode(event("sessionEnded:withReason:error:"),
                      {Value("s"), Value(1), HVXError("d", 1, {{"fd", uid}}).dictionaryRepresentation()}, events(), 1));
}

TEST(CallDecoding, ErrorsTravelInTheirDictionaryForm) {
  const ProtocolOperation& response = event("vexlocareResponseForRequestID:withError:");
  struct Case {
    const char* name;
    Value error;
    bool accepted;
  };
  // Domain and code are enough, and userInfo may be left out, but when present it must be a
  // dictionary. The code must be a number: "1" is not converted. Null is accepted and stands for
  // no error.
  const std::vector<Case> cases{
      {"full", HVXError("d", -5, {{"k", Value("v")}}).dictionaryRepresentation(), true},
      {"without userInfo", Value(ValueDictionary{{"domain", Value("d")}, {"code", Value(1)}}), true},
      {"null (no error)", Value(), true},
      {"without code", Value(ValueDictionary{{"domain", Value("d")}}), false},
      {"code as a string", Value(ValueDictionary{{"domain", Value("d")}, {"code", Value("1")}}), false},
      {"userInfo as a list",
       Value(ValueDictionary{{"domain", Value("d")}, {"code", Value(1)}, {"userInfo", Value(Value::Array{})}}), false},
      {"a string", Value("error"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(decode(response, {Value("r"), c.error}, events())), c.accepted) << c.name;
  }
}

TEST(CallDecoding, MessagesOutsideTheCallEncodingAreRefused) {
  // Valid arguments for enableAccount:, so the cases that use them fail only for the defect they
  // are named after.
  const Value arguments(Value::Array{Value("id")});
  struct Case {
    const char* name;
    Value message;
    const char* reason;
  };
  // The selector must match in full: "enableAccount" without its colon is unknown. An overlong
  // selector is reported by its size. braskObject:objectContext: is in the table, yet is refused
  // as a plain call because it has to arrive in the hand-over form.
  const std::vector<Case> cases{
      {"not a dictionary", Value(Value::Array{}), "dictionary"},
      {"no selector", Value(ValueDictionary{{"arguments", arguments}}), "selector"},
      {"selector not a string", Value(ValueDictionary{{"selector", Value(1)}, {"arguments", arguments}}), "selector"},
      {"no arguments", Value(ValueDictionary{{"selector", Value("enableAccount:")}}), "arguments"},
      {"arguments not an array",
       Value(ValueDictionary{{"selector", Value("enableAccount:")}, {"arguments", Value("id")}}), "arguments"},
      {"an extra key",
       Value(ValueDictionary{{"selector", Value("enableAccount:")}, {"arguments", arguments}, {"setup-request", Value(false)}}),
       "unexpected key"},
      {"unknown selector", Value(ValueDictionary{{"selector", Value("enableAccount")}, {"arguments", Value(Value::Array{})}}),
       "unknown selector"},
      {"unknown long selector",
       Value(ValueDictionary{{"selector", Value(std::string(10000, 'x'))}, {"arguments", Value(Value::Array{})}}),
       "(10000 bytes)"},
      {"the hand-over sent as a plain call",
       Value(ValueDictionary{{"selector", Value("braskObject:objectContext:")},
                             {"arguments", Value(Value::Array{Value(hvx::Uid{0}), Value(ValueDictionary{})})}}),
       "hand-over"},
  };
  for (const Case& c : cases) {
    // Goes straight to the decoder, because the decode() helper builds its messages with
    // encodeCall and could not produce these shapes.
    CallDecodeResult result = hvx::decodeCall(c.message, requests(), 1);
    EXPECT_FALSE(result) << c.name;
    EXPECT_NE(result.refusal.find(c.reason), std::string::npos) << c.name << ": " << result.refusal;
    // Keeps the refusal short even for the 10000-byte selector, which therefore cannot be quoted
    // whole.
    EXPECT_LT(result.refusal.size(), 200u) << c.name;
  }
}

TEST(CallDecoding, PriorityIsNoneOrOneOfTheThreeQueues) {
  struct Case {
    Value priority;
    std::optional<int64_t> read;
  };
  // Only the integers 0, 100, 200 and 300 are read. A number between them such as 150 is not
  // rounded, and 200.0, "200", true and null are not converted. 2^63 does not fit in int64_t and
  // must give no value rather than a wrapped negative one.
  const std::vector<Case> cases{
      {Value(0), 0},         {Value(100), 100},    {Value(200), 200},  {Value(300), 300},
      {Value(150), {}},      {Value(-100), {}},    {Value(uint64_t{1} << 63), {}},
      {Value(200.0), {}},    {Value("200"), {}},   {Value(true), {}},  {Value(), {}},
  };
  for (const Case& c : cases) {
    Value message = hvx::encodeCall("rollKeys", {});
    // Set after encoding, so that values which are not valid priorities can get into the message.
    message.mutableDictionary()->set("priority", c.priority);
    // readCallPriority and decodeCall have to agree: where the first gives no value, the second
    // refuses the whole call instead of falling back to 0.
    EXPECT_EQ(hvx::readCallPriority(message), c.read) << c.priority.description();
    CallDecodeResult result = hvx::decodeCall(message, requests(), 0);
    EXPECT_EQ(bool(result), c.read.has_value()) << c.priority.description();
    if (result) {
      EXPECT_EQ(result.call->priority(), *c.read);
    }
  }
  EXPECT_EQ(hvx::readCallPriority(hvx::encodeCall("rollKeys", {})), 0);
  // The third argument of encodeCall is the priority; the line above leaves it out and reads 0.
  EXPECT_EQ(hvx::decodeCall(hvx::encodeCall("rollKeys", {}, 300), requests(), 0).call->priority(), 300);
}

TEST(CallDecoding, HandOverBecomesTheBraskObjectRequest) {
  const Value context(ValueDictionary{{"socket-type", Value("companion")}});
  CallDecodeResult handOver =
      hvx::decodeDescriptorHandOver(overTheWire(hvx::encodeDescriptorHandOver(Value(hvx::Uid{0}), context)), 1);
  ASSERT_TRUE(handOver) << handOver.refusal;
  EXPECT_EQ(handOver.call->operation().selector, "braskObject:objectContext:");
  // The arguments come in the operation's order: the descriptor first, then the context.
  EXPECT_EQ(Value(handOver.call->arguments()), Value(Value::Array{Value(hvx::Uid{0}), context}));
  EXPECT_EQ(handOver.call->priority(), 0);
  EXPECT_EQ(handOver.call->claimedDescriptorCount(), 1u);

  // Missing values arrive as null; values of another kind, or a descriptor not carried, refuse.
  CallDecodeResult empty = hvx::decodeDescriptorHandOver(hvx::encodeDescriptorHandOver(Value(), Value()), 0);
  ASSERT_TRUE(empty) << empty.refusal;
  EXPECT_EQ(Value(empty.call->arguments()), Value(Value::Array{Value(), Value()}));
  // In turn: Uid 0 with no descriptor carried, an integer where a Uid belongs, and a string where
  // the context dictionary belongs.
  EXPECT_FALSE(hvx::decodeDescriptorHandOver(hvx::encodeDescriptorHandOver(Value(hvx::Uid{0}), context), 0));
  EXPECT_FALSE(hvx::decodeDescriptorHandOver(hvx::encodeDescriptorHandOver(Value(3), context), 1));
  EXPECT_FALSE(hvx::decodeDescriptorHandOver(hvx::encodeDescriptorHandOver(Value(hvx::Uid{0}), Value("ctx")), 1));
  EXPECT_FALSE(hvx::decodeDescriptorHandOver(Value("brask-object"), 1));
  // The opposite of the hand-over sent as a plain call: neither decoder takes the other's form.
  EXPECT_FALSE(hvx::decodeDescriptorHandOver(hvx::encodeCall("rollKeys", {}), 1));
  Value unmarked = hvx::encodeDescriptorHandOver(Value(hvx::Uid{0}), context);
  // The key is still there but false, so this shows that its value counts and not just its
  // presence.
  unmarked.mutableDictionary()->set("brask-object", Value(false));
  EXPECT_FALSE(hvx::decodeDescriptorHandOver(unmarked, 1));
}

// Values nested far deeper than any decoder lets through, built in code, are checked without
// exhausting the stack.
TEST(CallDecoding, DeeplyNestedArgumentsAreCheckedWithoutRecursion) {
  Value deep(ValueDictionary{});
  // Moves the value built so far into a new one-element array, so each round adds one level
  // without copying the levels below.
  for (int i = 0; i < 100000; ++i) deep = Value(Value::Array{std::move(deep)});
  const ProtocolOperation& update = request("updateAccount:withAccountInfo:");
  // Calls the checker directly with no descriptors carried. It has to look for Uids at every
  // depth, and finding none it accepts.
  EXPECT_TRUE(hvx::checkCallArguments(update, {Value("id"), Value(ValueDictionary{{"deep", deep}})}, 0).accepted());
  const ProtocolOperation& notifications = request("registerForNotificationsOnServices:");
  EXPECT_TRUE(hvx::checkCallArguments(notifications, {Value(Value::Array{deep, Value("other")})}, 0).accepted());
  // The same deep value twice in a set must be found equal, so comparing the elements has to cope
  // with this depth as well. The line above passes because "other" differs from it.
  EXPECT_FALSE(hvx::checkCallArguments(notifications, {Value(Value::Array{deep, deep})}, 0).accepted());
}

}  // namespace
}  // namespace hvxtest
