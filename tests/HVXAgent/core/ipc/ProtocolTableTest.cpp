/*
 * Holds the request and event tables against expectations written out by hand and against the
 * naming functions of SelectorNames. Some tests walk every operation of a table and check a rule,
 * such as one colon per argument; others look up single selectors and compare their handler,
 * disposition or argument kinds with literals. The tests only read the tables and share no state,
 * so their order does not matter. Adding, removing or regrouping an operation means updating the
 * family counts and totals here.
 */
#include "HVXAgent/core/ipc/ProtocolTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/ipc/SelectorNames.h"

namespace hvxtest {
namespace {

using hvx::ArgumentKind;
using hvx::OperationDisposition;
using hvx::ProtocolOperation;
using hvx::ProtocolTable;

// Counts operations per family. A family seen for the first time starts at zero through
// operator[], so its first operation makes it 1.
std::map<std::string, size_t> familySizes(const ProtocolTable& table) {
  std::map<std::string, size_t> sizes;
  for (const ProtocolOperation& operation : table.operations()) ++sizes[std::string(operation.family)];
  return sizes;
}

// Gives the number of keywords that take an argument: 3 for
// "setListenerServices:commands:capabilities:", 0 for "rollKeys".
size_t colonCount(std::string_view selector) { return static_cast<size_t>(std::count(selector.begin(), selector.end(), ':')); }

TEST(ProtocolTable, RequestFamiliesHoldTheOperationsTheTableLists) {
  const std::map<std::string, size_t> expected{
      {"AccountsAndRegistration", 27}, {"NimbroAccountSignIn", 6},
      {"LocalSetupAndPairedDevice", 15}, {"LocalPairingByRequestID", 14},
      {"SubServicesDeviceInfoSyncKeys", 4}, {"MessagesAndAcknowledgements", 12},
      {"ClientRegistrationDescriptorsSockets", 6}, {"Sessions", 19},
      {"VelithRadio", 12}, {"Reports", 2},
      {"DomovaAccessoryTokens", 5}, {"SupportPlan", 2},
      {"RegistrationControl", 2}};
  // Map equality covers names as well as counts, so a renamed or additional family fails too.
  // Moving an operation between families keeps the total at 126 but changes two counts.
  EXPECT_EQ(familySizes(ProtocolTable::daemonProtocol()), expected);
  EXPECT_EQ(ProtocolTable::daemonProtocol().operations().size(), 126u);
  EXPECT_EQ(ProtocolTable::daemonProtocol().name(), "HVXDaemonProtocol");
}

TEST(ProtocolTable, EventFamiliesHoldTheOperationsTheTableLists) {
  const std::map<std::string, size_t> expected{
      {"ConnectionAndSetUp", 4}, {"MessagesAndDelivery", 9}, {"Accounts", 20},
      {"IdentityQueries", 1}, {"Sessions", 11}, {"SocketsAndDescriptors", 2},
      {"DevicesAndPairing", 12}, {"VelithRadio", 17}, {"DomovaAccessoryTokens", 5},
      {"SupportPlanAndRegistrationControl", 3}};
  // The ten counts add up to the 84 checked next.
  EXPECT_EQ(familySizes(ProtocolTable::daemonListenerProtocol()), expected);
  EXPECT_EQ(ProtocolTable::daemonListenerProtocol().operations().size(), 84u);
  EXPECT_EQ(ProtocolTable::daemonListenerProtocol().name(), "HVXDaemonListenerProtocol");
}

// Each selector has one keyword per argument, and the C++ names in the lists follow the naming
// rules, so a typo in a list line shows here.
TEST(ProtocolTable, NamesFollowTheSelectorsInBothTables) {
  for (const ProtocolTable* table : {&ProtocolTable::daemonProtocol(), &ProtocolTable::daemonListenerProtocol()}) {
    // Made anew for each table, because a name need only be unique within one:
    // braskObject:objectContext: is in both tables.
    std::set<std::string_view> methods;
    for (const ProtocolOperation& operation : table->operations()) {
      SCOPED_TRACE(std::string(operation.selector));
      EXPECT_EQ(colonCount(operation.selector), operation.arguments.size());
      if (!operation.arguments.empty()) {
        // The count alone would accept a selector such as "a:b" with one argument; this also
        // demands that the last keyword ends in a colon.
        EXPECT_TRUE(operation.selector.ends_with(":"));
      }
      EXPECT_EQ(operation.method, hvx::methodNameForSelector(operation.selector));
      // Names carry no colons, so different selectors could end up with the same one; insert
      // reports false for a name already present.
      EXPECT_TRUE(methods.insert(operation.method).second) << "two operations share a C++ name";
      // Compares addresses: find must return the table's own entry. If a selector were listed
      // twice, at least one of the two entries would fail here.
      EXPECT_EQ(table->find(operation.selector), &operation);
    }
  }
}

TEST(ProtocolTable, HandlersAreNamedByTheMessageContextRule) {
  for (const ProtocolOperation& operation : ProtocolTable::daemonProtocol().operations()) {
    SCOPED_TRACE(std::string(operation.selector));
    if (operation.disposition == OperationDisposition::WithoutHandler) {
      // An operation without a handler keeps an empty handler name, not a derived one.
      EXPECT_TRUE(operation.handler.empty());
    } else {
      EXPECT_EQ(operation.handler, hvx::methodNameForSelector(hvx::handlerSelectorFor(operation.selector)));
    }
  }
  // The loop derives its expectation with the naming functions themselves, so these literals pin
  // down what the functions give. A selector without arguments gains "WithMessageContext:", one
  // with arguments gains a further keyword "messageContext:".
  const ProtocolTable& requests = ProtocolTable::daemonProtocol();
  EXPECT_EQ(hvx::handlerSelectorFor("rollKeys"), "rollKeysWithMessageContext:");
  EXPECT_EQ(requests.find("rollKeys")->handler, "rollKeysWithMessageContext");
  EXPECT_EQ(hvx::handlerSelectorFor("enableAccount:"), "enableAccount:messageContext:");
  EXPECT_EQ(requests.find("setListenerServices:commands:capabilities:")->handler,
            "setListenerServicesCommandsCapabilitiesMessageContext");
  // The repeated word stays: "braskObject" followed by "ObjectContext" is not shortened.
  EXPECT_EQ(requests.find("braskObject:objectContext:")->handler, "braskObjectObjectContextMessageContext");
  // A leading underscore survives in the handler name.
  EXPECT_EQ(requests.find("_removeAccount:")->handler, "_removeAccountMessageContext");
}

TEST(ProtocolTable, OnlyTheTwoNamedRequestsLackAHandlerAndOnlyTheHandOverIsNoPlainCall) {
  std::vector<std::string_view> withoutHandler;
  std::vector<std::string_view> fromHandOver;
  for (const ProtocolOperation& operation : ProtocolTable::daemonProtocol().operations()) {
    if (operation.disposition == OperationDisposition::WithoutHandler) withoutHandler.push_back(operation.selector);
    if (operation.disposition == OperationDisposition::FromHandOver) fromHandOver.push_back(operation.selector);
  }
  // Vectors compare in order, so the two selectors must be listed here in the order in which the
  // table holds them.
  EXPECT_EQ(withoutHandler, (std::vector<std::string_view>{
                                "authenticationChangedForAccount:",
                                "sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier:"}));
  EXPECT_EQ(fromHandOver, std::vector<std::string_view>{"braskObject:objectContext:"});
  // Events are all Handled, including braskObject:objectContext:, which is FromHandOver as a
  // request. The disposition therefore belongs to the table entry, not to the selector.
  for (const ProtocolOperation& operation : ProtocolTable::daemonListenerProtocol().operations()) {
    EXPECT_EQ(operation.disposition, OperationDisposition::Handled);
  }
}

TEST(ProtocolTable, ErrorsAndBoolsByReferenceAppearInEventsOnly) {
  for (const ProtocolOperation& operation : ProtocolTable::daemonProtocol().operations()) {
    for (ArgumentKind kind : operation.arguments) {
      EXPECT_NE(kind, ArgumentKind::Error) << operation.selector;
      EXPECT_NE(kind, ArgumentKind::BoolByReference) << operation.selector;
    }
  }
  const ProtocolOperation* wasHandled =
      ProtocolTable::daemonListenerProtocol().find("didSwitchActivePairedDevice:forService:wasHandled:");
  // ASSERT rather than EXPECT, since the next line dereferences the pointer.
  ASSERT_NE(wasHandled, nullptr);
  EXPECT_EQ(wasHandled->arguments.back(), ArgumentKind::BoolByReference);
}

// Spot checks of argument kinds with fixed meanings, against the table's text.
TEST(ProtocolTable, ArgumentKindsOfOperationsWithFixedMeanings) {
  using K = ArgumentKind;
  // Kinds can't be read off the keyword: "priority:" is a Number when acknowledging a message but
  // an Int64 in startOTRTest:priority:. An empty list, as for rollKeys, means that the operation
  // takes no arguments.
  const std::vector<std::pair<std::string_view, std::vector<K>>> requests{
      {"setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:",
       {K::String, K::String, K::Int32, K::Dictionary, K::String, K::String, K::String}},
      {"acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:"
       "broadcastID:connectionType:",
       {K::String, K::String, K::String, K::Number, K::Number, K::Number, K::Int64, K::Int64}},
      {"setListenerServices:commands:capabilities:", {K::Set, K::Set, K::UInt32}},
      {"startOTRTest:priority:", {K::String, K::Int64}},
      {"sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier:",
       {K::URL, K::Dictionary, K::List, K::String, K::String}},
      {"braskObject:objectContext:", {K::IPCObject, K::Dictionary}},
      {"rollKeys", {}},
  };
  for (const auto& [selector, kinds] : requests) {
    const ProtocolOperation* operation = ProtocolTable::daemonProtocol().find(selector);
    ASSERT_NE(operation, nullptr) << selector;
    // Copying into a vector compares length, order and kinds in one step, so a missing or surplus
    // argument fails as well.
    EXPECT_EQ(std::vector<K>(operation->arguments.begin(), operation->arguments.end()), kinds) << selector;
  }
  // An event that carries an Error, the kind that no request may have.
  const ProtocolOperation* opened = ProtocolTable::daemonListenerProtocol().find("openedSocket:forHandlerID:error:");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(std::vector<K>(opened->arguments.begin(), opened->arguments.end()),
            (std::vector<K>{K::IPCObject, K::String, K::Error}));
}

TEST(ProtocolTable, LookupIsExactAndPerTable) {
  const ProtocolTable& requests = ProtocolTable::daemonProtocol();
  const ProtocolTable& events = ProtocolTable::daemonListenerProtocol();
  // Near misses must not match: other case, a missing colon, the handler's selector in place of
  // the request's, and the empty string. The two after them exist, but in the other table.
  EXPECT_EQ(requests.find("EnableAccount:"), nullptr);
  EXPECT_EQ(requests.find("enableAccount"), nullptr);
  EXPECT_EQ(requests.find("enableAccount:messageContext:"), nullptr);
  EXPECT_EQ(requests.find(""), nullptr);
  EXPECT_EQ(requests.find("accountAdded:"), nullptr);
  EXPECT_EQ(events.find("enableAccount:"), nullptr);
  // This selector is in both tables, so finding it does not tell requests from events.
  EXPECT_NE(events.find("braskObject:objectContext:"), nullptr);
  // Access by enumerator and lookup by selector must reach the same entry, hence the comparison of
  // addresses.
  EXPECT_EQ(&requests.operation(hvx::DaemonRequest::rollKeys), requests.find("rollKeys"));
  EXPECT_EQ(&events.operation(hvx::DaemonEvent::daemonConnected), events.find("daemonConnected"));
}

}  // namespace
}  // namespace hvxtest
