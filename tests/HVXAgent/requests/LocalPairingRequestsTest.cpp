/*
 * Runs the local pairing requests against one fake neighbour object, which logs the work asked of
 * it as text and returns what a test has set. Two traces are compared: the neighbour's log for the
 * steps and their order, and the caller's listener for the events and answers sent back. Device
 * switches and resets don't finish by themselves: the fake stores their completions and the test
 * runs them, so the state before and after can both be checked. Most tests call the requests
 * directly; the last two go through the daemon's handlers, which reach the requests through a
 * delegate in the instance table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/requests/LocalPairingRequests.h"
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/core/api/LocalPairingNeighbours.h"
#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/core/ipc/DaemonRequestDispatch.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"

namespace {

using PairingCallLog = std::vector<std::string>;
using hvx::requests::LocalPairingRequests;

// The first argument expected in the add flow's addUTunPeer step, whichever device is added.
constexpr const char* kPairingDefaultPeer = "00000000-0000-0000-0000-000000000002";

// A missing text reads "nil" while an empty one stays empty, so answers to a missing and to an
// empty request ID can be told apart.
std::string pairingText(const std::optional<std::string>& text) { return text ? *text : "nil"; }

std::string pairingErrorText(const std::optional<HVXError>& error) {
  if (!error) return "nil";
  // The pairing domain is left out and any other is written in front: code 3 in the pairing domain
  // gives "3", code 77 in some.domain gives "some.domain 77".
  return (error->domain() == HVXLocalPairingErrorDomain ? "" : error->domain() + " ") + std::to_string(error->code());
}

// A client's listener: the events it hears, each with its arguments as text, in order.
class PairingAnswersListener final : public HVXDaemonListenerProtocol {
 public:
  std::vector<std::string> events;

// The included list is expanded with this macro, so each event in it becomes an override that
// records its own name and arguments, and an event added to the list needs no change here.
// `__VA_OPT__` drops the comma for an event without arguments.
#define HVX_EVENT(family, selector, method, ...) \
  void method(HVX_PP_PARAMS(__VA_ARGS__)) override { record(#method __VA_OPT__(, HVX_PP_NAMES(__VA_ARGS__))); }
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT

 private:
  static std::string describe(const std::optional<std::string>& text) { return pairingText(text); }
  static std::string describe(const std::optional<HVXError>& error) { return pairingErrorText(error); }
  static std::string describe(bool value) { return value ? "YES" : "NO"; }
  static std::string describe(const std::optional<hvx::Value::Array>& list) {
    if (!list) return "nil";
    std::string text = "[";
    // The text starts as "[", so a size above 1 means that something has been written and a comma
    // is due. An item that is no string shows as "?", and an empty list gives "[]", unlike the
    // "nil" of a missing one.
    for (const hvx::Value& item : *list) text += (text.size() > 1 ? "," : "") + (item.stringValue() ? *item.stringValue() : "?");
    return text + "]";
  }
  static std::string describe(const std::optional<hvx::ValueDictionary>& dictionary) {
    // Shows the number of entries alone: two entries read "{2}", whatever their keys and values
    // are.
    return dictionary ? "{" + std::to_string(dictionary->size()) + "}" : "nil";
  }
  // Takes the argument kinds without an overload of their own. Being a template it matches
  // exactly, so an int ends up here and isn't converted to bool and shown as YES or NO.
  template <typename Other>
  static std::string describe(const Other&) {
    return "?";
  }
  template <typename... Arguments>
  void record(const char* method, const Arguments&... arguments) {
    std::string text = method;
    text += "(";
    // The fold over the comma operator runs from left to right, so the arguments keep their order
    // and each one after the first gets a separator. With no arguments the fold is empty, and the
    // cast to void still counts as a use of `first`.
    bool first = true;
    ((text += (first ? "" : ", ") + describe(arguments), first = false), ...);
    (void)first;
    events.push_back(text + ")");
  }
};

// The requests' neighbours: the caller's entitlements, the pairing manager's answers and the
// switch's completions are what the test sets; every call is logged in order.
class RecordingPairingNeighbours final : public hvx::core::LocalPairingNeighbours {
 public:
  std::set<std::string> entitlements;
  // False takes away both things a caller has: the entitlement check fails whatever the set holds,
  // and its event proxy is null.
  bool callerRegistered = true;
  std::optional<std::string> activeCBUUID;
  bool addResult = true;
  bool removeResult = true;
  // A fixed answer, not worked out from `paired`, `pairing` or the removal calls. A test sets it
  // to say whether a device is left once one has been removed.
  bool pairedOrPairingAfterRemoval = false;
  std::set<std::string> pairing, paired;
  std::optional<hvx::ValueDictionary> pairedDeviceInfo;
  // Callbacks held back in the order of the calls. A request that waits for one stays unanswered
  // until the test runs it. Entries aren't taken out, so the second reset of a test is at index 1
  // even after the log was cleared.
  std::vector<Completion> resets;
  std::vector<Completion> swaplets;
  std::vector<std::function<void(const std::optional<std::string>&)>> announcements;

  // One log for pairing, tunnel, delivery, accounts and daemon calls, so their order across these
  // groups can be compared; the prefix tells the group.
  PairingCallLog log;
  std::shared_ptr<PairingAnswersListener> caller = std::make_shared<PairingAnswersListener>();
  // Kept apart from `caller`, so that an event meant for every client doesn't show up among the
  // caller's own answers.
  std::shared_ptr<PairingAnswersListener> everyone = std::make_shared<PairingAnswersListener>();

  bool callerHoldsEntitlement(const std::shared_ptr<QLLocalObject>&, std::string_view entitlement) override {
    return callerRegistered && entitlements.count(std::string(entitlement));
  }
  EventProxy callerProxy(const std::shared_ptr<QLLocalObject>&) override {
    return callerRegistered ? caller : nullptr;
  }
  EventProxy everyClientProxy() override { return everyone; }

  // The plain queries, such as this one, leave no log entry. An empty log means that no work was
  // asked for, not that nothing was looked up.
  std::optional<std::string> pairedDeviceUUIDString() override { return activeCBUUID; }
  bool addLocalPairedDevice(const std::string& cbuuid) override {
    // Logged before the preset result is returned, so a failed add leaves the same entry as a
    // successful one. The removal below works alike.
    log.push_back("pairing.addLocalPairedDevice(" + cbuuid + ")");
    return addResult;
  }
  bool removeLocalPairedDevice(const std::string& cbuuid) override {
    log.push_back("pairing.removeLocalPairedDevice(" + cbuuid + ")");
    return removeResult;
  }
  bool isCurrentDevicePairedOrPairing() override { return pairedOrPairingAfterRemoval; }
  std::set<std::string> cbuuidsOfPairingDevices() override { return pairing; }
  std::set<std::string> cbuuidsOfPairedDevices() override { return paired; }
  bool setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& payload) override {
    // A missing payload and an empty one both read as 0 here.
    log.push_back("pairing.setPairedDeviceInfo(" + std::to_string(payload ? payload->size() : 0) + ")");
    return true;
  }
  std::optional<hvx::ValueDictionary> pairedDevice() override { return pairedDeviceInfo; }
  void gatherLocalDeviceInfo(std::function<void(const std::optional<hvx::ValueDictionary>&)> completion) override {
    log.push_back("pairing.gatherLocalDeviceInfo");
    // Completes before returning, unlike the switch and the reset, so the answer is there as soon
    // as the request returns. The single entry is what later reads "{1}".
    completion(hvx::ValueDictionary{{"local", hvx::Value(1)}});
  }
  // The two callbacks are stored separately: `announce` carries the ID of the device switched to,
  // `completion` the error. A test can run either without the other.
  void initiateSwaplet(const std::string& cbuuid, std::function<void(const std::optional<std::string>&)> announce,
                       Completion completion) override {
    log.push_back("swaplet.initiate(" + cbuuid + ")");
    announcements.push_back(std::move(announce));
    swaplets.push_back(std::move(completion));
  }
  void resetCommunicationStateBeforeSwaplet(Completion completion) override {
    log.push_back("swaplet.reset");
    resets.push_back(std::move(completion));
  }
  void tunnelStartLocalSetup() override { log.push_back("tunnel.startLocalSetup"); }
  void tunnelAddPairedDevice(const std::string& cbuuid) override { log.push_back("tunnel.addPairedDevice(" + cbuuid + ")"); }
  void tunnelConnectPairedDevice(const std::string& cbuuid) override {
    log.push_back("tunnel.connectPairedDevice(" + cbuuid + ")");
  }
  void tunnelDeletePairedDevice(const std::string& cbuuid) override {
    log.push_back("tunnel.deletePairedDevice(" + cbuuid + ")");
  }
  void tunnelObliterateConnectionInfo() override { log.push_back("tunnel.obliterateConnectionInfo"); }
  void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& id, const std::string& bt) override {
    log.push_back("delivery.addUTunPeer(" + id + ", " + bt + ")");
  }
  void prepareForSwaplet() override { log.push_back("delivery.prepareForSwaplet"); }
  void deliveryLocalSetupStarted() override { log.push_back("delivery.localSetupStarted"); }
  void deliveryLocalSetupCompleted() override { log.push_back("delivery.localSetupCompleted"); }
  void defaultPeerUnpairStart() override { log.push_back("delivery.defaultPeerUnpairStart"); }
  void setAllowedTrafficClasses(const std::set<std::string>& classes) override {
    std::string text;
    // The set has already sorted the names and dropped duplicates, so the text doesn't show the
    // order in which a client listed them.
    for (const std::string& c : classes) text += (text.empty() ? "" : ",") + c;
    log.push_back("delivery.setAllowedTrafficClasses(" + text + ")");
  }
  void defaultPeerDropDisallowedMessages() override { log.push_back("delivery.defaultPeerDropDisallowedMessages"); }
  void accountsStartLocalSetup() override { log.push_back("accounts.startLocalSetup"); }
  void accountsStopLocalSetup() override { log.push_back("accounts.stopLocalSetup"); }
  void dropQueuedBroadcastsForLocalOnlyServices() override { log.push_back("daemon.dropQueuedBroadcasts(adhoc 2)"); }
  void processMessagesUponUnpairing() override { log.push_back("daemon.processMessagesUponUnpairing"); }
  void processDisallowedMessages() override { log.push_back("daemon.processDisallowedMessages"); }
  void tracePoint(uint32_t code) override {
    // The longest text is 17 characters, 8 for "trace(0x", 8 digits and the bracket, plus the
    // closing null, so it fits. Padding to 8 digits keeps it equal to the expected steps as
    // written.
    char text[32];
    std::snprintf(text, sizeof text, "trace(0x%08X)", code);
    log.push_back(text);
  }
};

// Has to match letter for letter what the listener records for this event: the method name, then
// both arguments with ", " between them. Pass "nil" for a missing request ID or for no error.
std::string pairingAnswer(const std::string& requestID, const std::string& error) {
  return "localPairingResponseForRequestIDWithError(" + requestID + ", " + error + ")";
}

// The delegate as halvixd's maker makes it, installed for one test only.
class LocalPairingTestDelegate final : public hvx::core::DaemonLocalPairingRequests {
 public:
  std::shared_ptr<hvx::core::LocalPairingRequestHandlers> handlersWithNeighbours(
      std::shared_ptr<hvx::core::LocalPairingNeighbours> neighbours) override {
    // Each call makes a new handler object around the neighbours it is given; the delegate itself
    // holds no state.
    return std::make_shared<LocalPairingRequests>(std::move(neighbours));
  }
};

// Stays in the instance table until the fixture's TearDown resets it, so a test that doesn't call
// this runs without a delegate.
void installLocalPairingTestDelegate() {
  hvx::Instances::installForTesting<hvx::core::DaemonLocalPairingRequests>(
      std::make_shared<LocalPairingTestDelegate>());
}

class LocalPairingRequestsFixture : public ::testing::Test {
 protected:
  // Adds to the entitlements already there. A test that needs one alone has to clear or assign the
  // set first.
  void entitle(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) neighbours_->entitlements.insert(std::string(name));
  }
  std::vector<std::string>& answers() { return neighbours_->caller->events; }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  platform::TestEngine engine_;
  std::shared_ptr<RecordingPairingNeighbours> neighbours_ = std::make_shared<RecordingPairingNeighbours>();
  // Declared below `neighbours_` because it is built from it. Both share the one object, so
  // changes a test makes later apply to the next request.
  std::shared_ptr<LocalPairingRequests> requests_ = std::make_shared<LocalPairingRequests>(neighbours_);
  // The fake ignores which caller it is asked about, so `callerRegistered` and the entitlement set
  // alone decide what this caller may do.
  const LocalPairingRequests::Caller caller_;
};

// The add flow's steps after any reset, for device `cbuuid` whose add gave `added`.
PairingCallLog pairingAddSteps(const std::string& cbuuid) {
  // The peer is added and the delivery side prepared before the device itself is added, and the
  // tunnel gets the device last. The result of addLocalPairedDevice changes nothing in this list:
  // the same steps follow a false, and the devicePairingAdded event is where it shows.
  return {std::string("delivery.addUTunPeer(") + kPairingDefaultPeer + ", " + cbuuid + ")",
          "delivery.prepareForSwaplet",
          "trace(0x2B090020)",
          "pairing.addLocalPairedDevice(" + cbuuid + ")",
          "trace(0x2B090024)",
          "trace(0x2B090004)",
          "accounts.startLocalSetup",
          "trace(0x2B090008)",
          "trace(0x2B090000)",
          "delivery.localSetupStarted",
          "tunnel.startLocalSetup",
          "trace(0x2B09001C)",
          "tunnel.addPairedDevice(" + cbuuid + ")",
          "trace(0x2B090028)",
          "trace(0x2B09002C)"};
}

}  // namespace

TEST_F(LocalPairingRequestsFixture, AddingWithNoOtherDeviceActiveRunsTheStepsInOrderAndAnswers) {
  entitle({kHVXLocalPairingAPIEntitlement});
  // "new-bt" is the device being added in another letter case. It has to count as the same device,
  // so both rounds expect no "swaplet.reset" before the steps.
  for (const std::optional<std::string>& active : {std::optional<std::string>(), std::optional<std::string>("new-bt")}) {
    SCOPED_TRACE("active " + pairingText(active));
    neighbours_->log.clear();
    answers().clear();
    neighbours_->activeCBUUID = active;
    requests_->addPairedDeviceWithIDRequestID("NEW-BT", "r1", caller_);
    EXPECT_EQ(neighbours_->log, pairingAddSteps("NEW-BT"));
    // The event about the device comes before the answer that ends the request.
    EXPECT_EQ(answers(), (std::vector<std::string>{"devicePairingAdded(NEW-BT, YES)", pairingAnswer("r1", "nil")}));
  }
}

TEST_F(LocalPairingRequestsFixture, AddingWhileAnotherDeviceIsActiveResetsItFirstAndPassesTheResetErrorOn) {
  entitle({kHVXLocalPairingAPIEntitlement});
  neighbours_->activeCBUUID = "OLD-BT";
  // A failed add doesn't stop the flow: the event says NO, the remaining steps still run and the
  // answer carries no error.
  neighbours_->addResult = false;
  requests_->addPairedDeviceWithIDRequestID("NEW-BT", "r1", caller_);
  EXPECT_EQ(neighbours_->log, PairingCallLog{"swaplet.reset"});
  EXPECT_TRUE(answers().empty()) << "the answer waits for the reset";
  // Running the stored completion without an error lets the rest of the add go on.
  neighbours_->resets.at(0)(std::nullopt);
  PairingCallLog expected{"swaplet.reset"};
  for (const std::string& step : pairingAddSteps("NEW-BT")) expected.push_back(step);
  EXPECT_EQ(neighbours_->log, expected);
  EXPECT_EQ(answers(), (std::vector<std::string>{"devicePairingAdded(NEW-BT, NO)", pairingAnswer("r1", "nil")}));

  neighbours_->log.clear();
  answers().clear();
  // The fake's active device is still OLD-BT, since adding doesn't change that field, so this
  // second add asks for a reset again and stores it at index 1.
  requests_->addPairedDeviceWithIDRequestID("NEW-BT", "r2", caller_);
  neighbours_->resets.at(1)(HVXError("some.domain", 77));
  EXPECT_EQ(neighbours_->log, PairingCallLog{"swaplet.reset"});
  // The reset's error reaches the client with its own domain and code. No add step runs after it,
  // and no devicePairingAdded event is sent.
  EXPECT_EQ(answers(), std::vector<std::string>{pairingAnswer("r2", "some.domain 77")});
}

TEST_F(LocalPairingRequestsFixture, AnAddWithoutEntitlementDeviceOrRequestIDIsAnsweredWithItsErrorAndDoesNothing) {
  struct Row {
    const char* name;
    bool entitled;
    std::optional<std::string> deviceID;
    std::optional<std::string> requestID;
    std::string error;
  };
  // With both IDs empty the answer is 6 and not 1, so the device ID is checked before the request
  // ID. Missing and empty texts get the same error.
  const std::vector<Row> rows = {
      {"not entitled", false, "NEW-BT", "r1", "3"},
      {"no device ID", true, std::nullopt, "r1", "6"},
      {"empty device ID", true, "", "r1", "6"},
      {"empty device and request ID", true, "", "", "6"},
      {"no request ID", true, "NEW-BT", std::nullopt, "1"},
      {"empty request ID", true, "NEW-BT", "", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    neighbours_->entitlements.clear();
    if (row.entitled) entitle({kHVXLocalPairingAPIEntitlement});
    answers().clear();
    requests_->addPairedDeviceWithIDRequestID(row.deviceID, row.requestID, caller_);
    EXPECT_TRUE(neighbours_->log.empty());
    // A refused request is still answered when its request ID is missing or empty; the answer then
    // carries that same missing or empty ID.
    EXPECT_EQ(answers(), std::vector<std::string>{pairingAnswer(pairingText(row.requestID), row.error)});
  }
  // The older form carries no request ID, so it is answered 1 and adds nothing.
  answers().clear();
  requests_->addPairedDevice("NEW-BT", caller_);
  EXPECT_TRUE(neighbours_->log.empty());
  EXPECT_EQ(answers(), std::vector<std::string>{pairingAnswer("nil", "1")});
}

// Every other request with device and request ID, and its older form: the work of its row when
// the caller holds the local-pairing entitlement, else error 3 and nothing done.
TEST_F(LocalPairingRequestsFixture, EachRequestDoesItsWorkAndAnswersOnceOrIsRefused) {
  struct Row {
    const char* name;
    // Called twice for each row, once without and once with the entitlement, so it must not keep
    // state between calls.
    std::function<void(LocalPairingRequests&, const LocalPairingRequests::Caller&)> request;
    PairingCallLog work;
    std::vector<std::string> events;  // before the answer
    std::string requestID;
  };
  // The older forms answer with request ID "nil". Those that take no device, stop and unpair, pass
  // an empty ID to the removal, hence "removeLocalPairedDevice()". Stop and unpair begin with the
  // same two steps and then part: stop ends the accounts' local setup, which happens because the
  // fake reports no device left, while unpair drops queued broadcasts and processes messages.
  // Delete is the one kind here that also sends an event before its answer.
  const std::vector<Row> rows = {
      {"connect", [](auto& r, auto& c) { r.connectPairedDeviceWithIDRequestID("BT-1", "r", c); },
       {"tunnel.connectPairedDevice(BT-1)"}, {}, "r"},
      {"connect (older)", [](auto& r, auto& c) { r.connectPairedDevice("BT-1", c); },
       {"tunnel.connectPairedDevice(BT-1)"}, {}, "nil"},
      {"setup completed", [](auto& r, auto& c) { r.setupCompletedForPairedDeviceWithIDRequestID("BT-1", "r", c); },
       {"delivery.localSetupCompleted"}, {}, "r"},
      {"setup completed (older)", [](auto& r, auto& c) { r.localSetupCompleted(c); },
       {"delivery.localSetupCompleted"}, {}, "nil"},
      {"delete", [](auto& r, auto& c) { r.deletePairedDeviceWithIDRequestID("BT-1", "r", c); },
       {"tunnel.deletePairedDevice(BT-1)", "pairing.removeLocalPairedDevice(BT-1)"},
       {"devicePairingDeleted(BT-1, YES)"}, "r"},
      {"delete (older)", [](auto& r, auto& c) { r.deletePairedDevice("BT-1", c); },
       {"tunnel.deletePairedDevice(BT-1)", "pairing.removeLocalPairedDevice(BT-1)"},
       {"devicePairingDeleted(BT-1, YES)"}, "nil"},
      {"unpair start", [](auto& r, auto& c) { r.unpairStartForDeviceWithIDRequestID("BT-1", "r", c); },
       {"delivery.defaultPeerUnpairStart"}, {}, "r"},
      {"unpair start (older)", [](auto& r, auto& c) { r.localSetupUnpairStart(c); },
       {"delivery.defaultPeerUnpairStart"}, {}, "nil"},
      {"stop, nothing left", [](auto& r, auto& c) { r.stopLocalPairingForDeviceWithIDRequestID("BT-1", "r", c); },
       {"tunnel.obliterateConnectionInfo", "pairing.removeLocalPairedDevice(BT-1)", "accounts.stopLocalSetup"}, {}, "r"},
      {"stop (older)", [](auto& r, auto& c) { r.stopLocalSetup(c); },
       {"tunnel.obliterateConnectionInfo", "pairing.removeLocalPairedDevice()", "accounts.stopLocalSetup"}, {}, "nil"},
      {"unpair", [](auto& r, auto& c) { r.unpairDeviceWithIDRequestID("BT-1", "r", c); },
       {"tunnel.obliterateConnectionInfo", "pairing.removeLocalPairedDevice(BT-1)",
        "daemon.dropQueuedBroadcasts(adhoc 2)", "daemon.processMessagesUponUnpairing"}, {}, "r"},
      {"unpair (older, no device)", [](auto& r, auto& c) { r.localSetupUnpair(c); },
       {"tunnel.obliterateConnectionInfo", "pairing.removeLocalPairedDevice()",
        "daemon.dropQueuedBroadcasts(adhoc 2)", "daemon.processMessagesUponUnpairing"}, {}, "nil"},
      {"drop disallowed", [](auto& r, auto& c) { r.dropAllMessagesWithoutAnyAllowedClassifierForDeviceRequestID("BT-1", "r", c); },
       {"delivery.defaultPeerDropDisallowedMessages", "daemon.processDisallowedMessages"}, {}, "r"},
      {"drop disallowed (older)", [](auto& r, auto& c) { r.dropAllMessagesWithoutAnyAllowedClassifier(c); },
       {"delivery.defaultPeerDropDisallowedMessages", "daemon.processDisallowedMessages"}, {}, "nil"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before left the entitlement granted, so it has to go before the refusal can be
    // checked.
    neighbours_->entitlements.clear();
    neighbours_->log.clear();
    answers().clear();
    row.request(*requests_, caller_);
    EXPECT_TRUE(neighbours_->log.empty());
    EXPECT_EQ(answers(), std::vector<std::string>{pairingAnswer(row.requestID, "3")});

    entitle({kHVXLocalPairingAPIEntitlement});
    // The refusal was just recorded as an answer and would otherwise be counted with the second
    // run. The log was checked to be empty and needs no second clear.
    answers().clear();
    row.request(*requests_, caller_);
    EXPECT_EQ(neighbours_->log, row.work);
    std::vector<std::string> expected = row.events;
    expected.push_back(pairingAnswer(row.requestID, "nil"));
    EXPECT_EQ(answers(), expected);
  }
}

TEST_F(LocalPairingRequestsFixture, DeletingReportsTheRemovalResultAndStopKeepsLocalSetupWhileADeviceIsLeft) {
  entitle({kHVXLocalPairingAPIEntitlement});
  neighbours_->removeResult = false;
  requests_->deletePairedDeviceWithIDRequestID("BT-1", "r", caller_);
  // A removal that fails shows up as NO in the event, while the request itself is still answered
  // without an error.
  EXPECT_EQ(answers(), (std::vector<std::string>{"devicePairingDeleted(BT-1, NO)", pairingAnswer("r", "nil")}));

  neighbours_->log.clear();
  neighbours_->pairedOrPairingAfterRemoval = true;
  requests_->stopLocalPairingForDeviceWithIDRequestID("BT-1", "r", caller_);
  // With a device still paired or pairing the list ends at the removal: "accounts.stopLocalSetup"
  // is missing, unlike in the stop row of the table above.
  EXPECT_EQ(neighbours_->log,
            (PairingCallLog{"tunnel.obliterateConnectionInfo", "pairing.removeLocalPairedDevice(BT-1)"}));
}

TEST_F(LocalPairingRequestsFixture, TheSwitchIsAnsweredFromTheHelpersCompletionAndAnnouncedToEveryClient) {
  neighbours_->callerRegistered = true;
  requests_->switchActivePairedDeviceWithIDRequestID("BT-2", "r1", caller_);
  // A refused switch never gets as far as the helper.
  EXPECT_TRUE(neighbours_->log.empty());
  EXPECT_EQ(answers(), std::vector<std::string>{pairingAnswer("r1", "3")});

  entitle({kHVXLocalPairingAPIEntitlement});
  answers().clear();
  requests_->switchActivePairedDeviceWithIDRequestID("BT-2", "r2", caller_);
  EXPECT_EQ(neighbours_->log, PairingCallLog{"swaplet.initiate(BT-2)"});
  // Starting the switch isn't an answer yet; that waits for the stored completion.
  EXPECT_TRUE(answers().empty());
  neighbours_->announcements.at(0)("UNIQUE-2");
  // The announcement has gone out already, and the error that follows doesn't take it back. Code 4
  // is in the pairing domain, so the answer text shows the bare number.
  neighbours_->swaplets.at(0)(HVXError(std::string(HVXLocalPairingErrorDomain), 4));
  EXPECT_EQ(neighbours_->everyone->events, std::vector<std::string>{"didSwitchActivePairedDevice(UNIQUE-2)"});
  EXPECT_EQ(answers(), std::vector<std::string>{pairingAnswer("r2", "4")});
}

TEST_F(LocalPairingRequestsFixture, DeviceListsAreSortedIgnoringCaseAndRefusedWithoutAList) {
  neighbours_->paired = {"b-2", "A-1", "c-3", "B-1"};
  neighbours_->pairing = {};
  requests_->getPairedDevicesWithRequestID("r0", caller_);
  // A refusal uses the list event too, with error 3 and no list. That differs from an allowed
  // request with nothing to report, which gives no error and "[]".
  EXPECT_EQ(answers(), std::vector<std::string>{"localPairingResponseForRequestIDWithErrorPairedDevices(r0, 3, nil)"});

  entitle({kHVXLocalPairingAPIEntitlement});
  answers().clear();
  requests_->getPairedDevicesWithRequestID("r1", caller_);
  // Pairing devices are reported through the same event as paired ones, so a client tells the two
  // answers apart by request ID.
  requests_->getPairingDevicesWithRequestID("r2", caller_);
  EXPECT_EQ(answers(), (std::vector<std::string>{
                           "localPairingResponseForRequestIDWithErrorPairedDevices(r1, nil, [A-1,B-1,b-2,c-3])",
                           "localPairingResponseForRequestIDWithErrorPairedDevices(r2, nil, [])"}));
}

TEST_F(LocalPairingRequestsFixture, TrafficClassesNeedTheirOwnEntitlementAndTakeOnlyNames) {
  entitle({kHVXLocalPairingAPIEntitlement});
  // Works out to "sync,voice": the number 5 is no name and is skipped, and the second "voice"
  // falls together with the first in the set.
  const hvx::Value::Array classifiers = {hvx::Value("voice"), hvx::Value(5), hvx::Value("sync"), hvx::Value("voice")};
  requests_->setAllowedTrafficClassifiersForDeviceClassifiersRequestID("BT-1", classifiers, "r1", caller_);
  EXPECT_TRUE(neighbours_->log.empty());
  EXPECT_EQ(answers(), std::vector<std::string>{pairingAnswer("r1", "3")});

  // Assigning replaces the whole set, so the local pairing entitlement is gone here. The requests
  // below pass with the traffic class entitlement alone.
  neighbours_->entitlements = {std::string(kHVXAllowedTrafficClasses)};
  answers().clear();
  requests_->setAllowedTrafficClassifiersForDeviceClassifiersRequestID("BT-1", classifiers, "r2", caller_);
  // A missing list isn't refused: it sets an empty set of classes and is answered without an
  // error. This older form has no request ID, hence the "nil" in its answer.
  requests_->setAllowedTrafficClasses(std::nullopt, caller_);
  EXPECT_EQ(neighbours_->log,
            (PairingCallLog{"delivery.setAllowedTrafficClasses(sync,voice)", "delivery.setAllowedTrafficClasses()"}));
  EXPECT_EQ(answers(), (std::vector<std::string>{pairingAnswer("r2", "nil"), pairingAnswer("nil", "nil")}));
}

// Both info queries hand out keys and private device data: only to local-pairing clients; a
// refused query gets no answer.
TEST_F(LocalPairingRequestsFixture, InfoQueriesAnswerOnlyLocalPairingClients) {
  neighbours_->pairedDeviceInfo = hvx::ValueDictionary{{"a", hvx::Value(1)}, {"b", hvx::Value(2)}};
  requests_->getLocalDeviceInfo(caller_);
  requests_->getPairedDeviceInfo(caller_);
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(neighbours_->log.empty());

  entitle({kHVXLocalPairingAPIEntitlement});
  requests_->getLocalDeviceInfo(caller_);
  requests_->getPairedDeviceInfo(caller_);
  // An entitled client still gets an answer when there is no paired device, with "nil" as its
  // content, so silence is left to mean a refusal.
  neighbours_->pairedDeviceInfo.reset();
  requests_->getPairedDeviceInfo(caller_);
  EXPECT_EQ(answers(), (std::vector<std::string>{"localDeviceInfo({1})", "pairedDeviceInfo({2})", "pairedDeviceInfo(nil)"}));
}

TEST_F(LocalPairingRequestsFixture, PairedDeviceInfoIsTakenOnlyFromEncryptionKeysClientsAndNeverAnswered) {
  const hvx::ValueDictionary info{{"uniqueID", hvx::Value("U")}};
  entitle({kHVXLocalPairingAPIEntitlement});
  // The local pairing entitlement, enough for reading the info, isn't enough for setting it.
  requests_->setPairedDeviceInfo(info, caller_);
  EXPECT_TRUE(neighbours_->log.empty());
  // Adds to the first entitlement, so the accepted call is made with both.
  entitle({kHVXEncryptionKeysEntitlement});
  requests_->setPairedDeviceInfo(info, caller_);
  EXPECT_EQ(neighbours_->log, PairingCallLog{"pairing.setPairedDeviceInfo(1)"});
  // Covers both calls: neither the refused one nor the accepted one tells the client anything.
  EXPECT_TRUE(answers().empty());
}

TEST_F(LocalPairingRequestsFixture, AnUnregisteredCallerHearsNothingAndStartLocalSetupDoesNothing) {
  entitle({kHVXLocalPairingAPIEntitlement});
  // The caller is registered and entitled here, so the empty log and the missing answer come from
  // the request itself and not from a refusal.
  requests_->startLocalSetup(caller_);
  EXPECT_TRUE(neighbours_->log.empty());
  EXPECT_TRUE(answers().empty());
  neighbours_->callerRegistered = false;
  // With no proxy to send through, even the refusal has nowhere to go, and the request has to cope
  // with that null.
  requests_->connectPairedDeviceWithIDRequestID("BT-1", "r", caller_);
  EXPECT_TRUE(answers().empty());
}

// Requests as a client sends them, decoded against the request table and performed by the
// daemon's handlers through the installed delegate: an argument of another kind never reaches
// the handler; a device ID that is no UUID, or a very long one, is passed on as it is.
TEST_F(LocalPairingRequestsFixture, DecodedRequestsOfOtherKindsAreRefusedAndOddIDsPassedOn) {
  entitle({kHVXLocalPairingAPIEntitlement});
  installLocalPairingTestDelegate();
  // Given the same neighbours as the fixture, so work done through the daemon's handlers lands in
  // the log the test reads.
  hvx::core::DaemonRequestHandlers handlers({}, neighbours_);
  const std::string longID(4096, 'x');
  struct Row {
    const char* name;
    hvx::Value::Array arguments;
    bool decodes;
    PairingCallLog work;
  };
  // The first three rows fail while decoding, for a wrong kind or a missing argument. The last two
  // are strings of the right number, so they decode, and the ID arrives unchanged in the tunnel
  // call, all 4096 characters of it.
  const std::vector<Row> rows = {
      {"integer device ID", {hvx::Value(5), hvx::Value("r")}, false, {}},
      {"list request ID", {hvx::Value("BT"), hvx::Value(hvx::Value::Array{})}, false, {}},
      {"one argument", {hvx::Value("BT")}, false, {}},
      {"not a UUID", {hvx::Value("not a uuid"), hvx::Value("r")}, true, {"tunnel.connectPairedDevice(not a uuid)"}},
      {"very long", {hvx::Value(longID), hvx::Value("r")}, true, {"tunnel.connectPairedDevice(" + longID + ")"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    neighbours_->log.clear();
    hvx::ValueDictionary message;
    // The selector has two colons, one for each argument, which is why the row with a single
    // argument can't match it.
    message.set(hvx::kCallSelectorKey, hvx::Value("connectPairedDeviceWithID:requestID:"));
    message.set(hvx::kCallArgumentsKey, hvx::Value(row.arguments));
    hvx::CallDecodeResult decoded = hvx::decodeCall(hvx::Value(message), hvx::ProtocolTable::daemonProtocol(), 0);
    // An ASSERT, because `decoded.call` is dereferenced below and holds a call only after a
    // successful decode. On a mismatch the refusal text is printed.
    ASSERT_EQ(static_cast<bool>(decoded), row.decodes) << decoded.refusal;
    if (!decoded) continue;
    QLMessageContext context;
    hvx::dispatchRequest<QLMessageContext>(*decoded.call, handlers, context);
    EXPECT_EQ(neighbours_->log, row.work);
  }
}

// Without the delegate installed the daemon drops the request; once it is installed the same
// handlers take it.
TEST_F(LocalPairingRequestsFixture, WithoutTheInstalledDelegateARequestIsDroppedUntilOneIsInstalled) {
  entitle({kHVXLocalPairingAPIEntitlement});
  hvx::core::DaemonRequestHandlers handlers({}, neighbours_);
  QLMessageContext context;
  // The caller is entitled, so the missing delegate is what keeps the log empty here.
  handlers.connectPairedDeviceWithIDRequestIDMessageContext("BT-1", "r", context);
  EXPECT_TRUE(neighbours_->log.empty());
  installLocalPairingTestDelegate();
  // The very same handlers object now does the work, so the delegate has to be looked up at each
  // request. Keeping the result of the first lookup would break this.
  handlers.connectPairedDeviceWithIDRequestIDMessageContext("BT-1", "r", context);
  EXPECT_EQ(neighbours_->log, PairingCallLog{"tunnel.connectPairedDevice(BT-1)"});
}
