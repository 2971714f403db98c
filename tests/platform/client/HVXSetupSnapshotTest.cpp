// What a daemon connection keeps of every service for a service opened after its set-up: the
// set-up's accounts of that service, the account events and switches that came after it, and
// nothing from before it or of another service.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/client/HVXServiceState.h"
#include "platform/client/HVXSetupSnapshot.h"

namespace {

using hvx::Value;
using hvx::client::HVXServiceAccount;
using hvx::client::HVXServiceState;
using hvx::client::HVXSetupSnapshot;

constexpr const char* kSnapshotLater = "com.example.later";
constexpr const char* kSnapshotOther = "com.example.other";
// snapshotSetup never names this service, so its state can come only from what the set-up says for
// all services and from later events.
constexpr const char* kSnapshotUnnamed = "com.example.unnamed";

Value snapshotAccount(const std::string& uniqueID, const std::string& service, const std::string& login = "") {
  return Value(hvx::ValueDictionary{{"UniqueID", Value(uniqueID)},
                                    {"ServiceName", Value(service)},
                                    {"LoginAs", Value(login.empty() ? uniqueID + "@example.com" : login)}});
}

// A set-up naming both services: the later one holds `later` (the first enabled), the other O1.
Value snapshotSetup(const std::vector<std::string>& later, const char* activeDevice = "D-1") {
  Value::Array infos;
  for (const std::string& uniqueID : later) infos.push_back(snapshotAccount(uniqueID, kSnapshotLater));
  Value::Array enabled;
  // The check keeps front() off an empty vector; with no accounts the service is still named, with
  // two empty lists.
  if (!later.empty()) enabled.emplace_back(later.front());
  hvx::ValueDictionary setup{
      {"serviceInfo", Value(hvx::ValueDictionary{{kSnapshotLater, Value(std::move(infos))},
                                                 {kSnapshotOther, Value(Value::Array{snapshotAccount("O1", kSnapshotOther)})}})},
      {"enabledAccountsInfo", Value(hvx::ValueDictionary{{kSnapshotLater, Value(std::move(enabled))},
                                                         {kSnapshotOther, Value(Value::Array{Value("O1")})}})}};
  // A null `activeDevice` leaves the key out altogether instead of storing an empty value.
  if (activeDevice) setup.set("activeDeviceUniqueID", Value(activeDevice));
  return Value(std::move(setup));
}

// One call of HVXSetupSnapshot::applyEvent kept as data, so that a case can list its events in the
// order they are replayed.
struct SnapshotEvent {
  std::string selector;
  Value::Array arguments;
};

// The set-up dictionary is the only argument, and its paired device is the default "D-1", which
// the cases below count on.
SnapshotEvent snapshotSetupEvent(const std::vector<std::string>& later) {
  return {"setupCompleteWithInfo:", {snapshotSetup(later)}};
}

// The order of the arguments follows the selector: device, service, then whether it was handled,
// which is false throughout these tests.
SnapshotEvent snapshotSwitch(const std::string& device, const std::string& service) {
  return {"didSwitchActivePairedDevice:forService:wasHandled:", {Value(device), Value(service), Value(false)}};
}

std::vector<std::string> snapshotIDs(const std::vector<HVXServiceAccount>& accounts) {
  std::vector<std::string> ids;
  for (const HVXServiceAccount& account : accounts) ids.push_back(account.uniqueID);
  return ids;
}

// The service's state as a service opened now would start: from the snapshot's dictionary.
std::optional<HVXServiceState> snapshotStartOf(const HVXSetupSnapshot& snapshot, const std::string& service) {
  // Without a set-up there is no dictionary to start from, and the empty result is passed on to
  // the caller.
  const std::optional<Value> info = snapshot.setupInfoFor(service);
  if (!info) return std::nullopt;
  // The state is built anew on each call, so whatever a test reads from it came through the
  // snapshot's dictionary and not from an earlier call.
  HVXServiceState state(service);
  state.applySetupInfo(*info);
  return state;
}

}  // namespace

TEST(HVXSetupSnapshotTest, AServiceOpenedLaterStartsFromTheSetUpAndTheEventsSinceOfItsOwn) {
  // The expected values describe kSnapshotLater once all the events are replayed. Both ID lists
  // are compared in order, and an empty `device` means that no paired device is active.
  struct SnapshotCase {
    const char* name;
    std::vector<SnapshotEvent> events;
    std::vector<std::string> accounts;
    std::vector<std::string> enabled;
    std::optional<std::string> device;
  };
  // In the second case the set-up gives L1 and L2 with L1 enabled; adding L3, enabling it,
  // disabling L1 and removing L2 leaves accounts L1, L3 and only L3 enabled. For devices the last
  // switch that concerns the service wins: D-1 from the set-up, D-2 from its own switch, then D-3
  // from the daemon's. A second set-up replaces everything, so L1 to L3 and D-2 give way to L5 and
  // D-1.
  const std::vector<SnapshotCase> cases{
      {"the set-up's accounts", {snapshotSetupEvent({"L1", "L2"})}, {"L1", "L2"}, {"L1"}, "D-1"},
      {"account events after the set-up",
       {snapshotSetupEvent({"L1", "L2"}),
        {"accountAdded:", {snapshotAccount("L3", kSnapshotLater)}},
        {"accountEnabled:onService:", {Value("L3"), Value(kSnapshotLater)}},
        {"accountDisabled:onService:", {Value("L1"), Value(kSnapshotLater)}},
        {"accountRemoved:", {snapshotAccount("L2", kSnapshotLater)}}},
       {"L1", "L3"},
       {"L3"},
       "D-1"},
      {"another service's events",
       {snapshotSetupEvent({"L1", "L2"}),
        {"accountAdded:", {snapshotAccount("L3", kSnapshotOther)}},
        {"accountEnabled:onService:", {Value("L2"), Value(kSnapshotOther)}},
        {"accountRemoved:", {snapshotAccount("L1", kSnapshotOther)}},
        snapshotSwitch("D-9", kSnapshotOther)},
       {"L1", "L2"},
       {"L1"},
       "D-1"},
      {"a switch of its paired device", {snapshotSetupEvent({"L1"}), snapshotSwitch("D-2", kSnapshotLater)}, {"L1"}, {"L1"}, "D-2"},
      {"a switch to no device", {snapshotSetupEvent({"L1"}), snapshotSwitch("", kSnapshotLater)}, {"L1"}, {"L1"}, std::nullopt},
      {"the daemon's switch for every service",
       {snapshotSetupEvent({"L1"}), snapshotSwitch("D-2", kSnapshotLater), {"didSwitchActivePairedDevice:", {Value("D-3")}}},
       {"L1"},
       {"L1"},
       "D-3"},
      {"the daemon's switch to no device",
       {snapshotSetupEvent({"L1"}), {"didSwitchActivePairedDevice:", {Value()}}},
       {"L1"},
       {"L1"},
       std::nullopt},
      {"events before the set-up",
       {{"accountAdded:", {snapshotAccount("L9", kSnapshotLater)}}, snapshotSwitch("D-9", kSnapshotLater),
        snapshotSetupEvent({"L1"})},
       {"L1"},
       {"L1"},
       "D-1"},
      {"a new set-up",
       {snapshotSetupEvent({"L1", "L2"}), {"accountAdded:", {snapshotAccount("L3", kSnapshotLater)}},
        snapshotSwitch("D-2", kSnapshotLater), snapshotSetupEvent({"L5"})},
       {"L5"},
       {"L5"},
       "D-1"},
      {"events that do not decode",
       {snapshotSetupEvent({"L1"}),
        {"accountAdded:", {Value("L4")}},
        {"accountAdded:", {snapshotAccount("L4", kSnapshotLater), Value("extra")}},
        {"accountEnabled:onService:", {Value(int64_t{4}), Value(kSnapshotLater)}},
        {"didSwitchActivePairedDevice:forService:wasHandled:", {Value("D-3")}},
        {"didSwitchActivePairedDevice:", {Value("D-3"), Value(kSnapshotLater)}},
        {"setupCompleteWithInfo:", {}}},
       {"L1"},
       {"L1"},
       "D-1"},
  };
  for (const SnapshotCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case gets its own snapshot, since one that had already heard a set-up would hide what
    // the events before a set-up do.
    HVXSetupSnapshot snapshot;
    // The undecodable events go in the same way as the good ones. A wrong type, a missing argument
    // or one too many must leave L1 and D-1 as they were, and a set-up without arguments must not
    // wipe the earlier one.
    for (const SnapshotEvent& event : test.events) snapshot.applyEvent(event.selector, event.arguments);
    const std::optional<HVXServiceState> start = snapshotStartOf(snapshot, kSnapshotLater);
    // The lines below dereference `start`. A failure here ends the whole test, not just this case,
    // and the trace names the case.
    ASSERT_TRUE(start);
    EXPECT_EQ(snapshotIDs(start->accounts()), test.accounts);
    EXPECT_EQ(snapshotIDs(start->enabledAccounts()), test.enabled);
    // Both sides are optionals, so a switch to "" or to a null value has to come out as no device,
    // not as an empty string.
    EXPECT_EQ(start->activeDeviceUniqueID(), test.device);
    // The other service keeps its own account whatever happened to this one.
    const std::vector<std::string> other = snapshotIDs(snapshotStartOf(snapshot, kSnapshotOther)->enabledAccounts());
    // Among another service's events, L3 is added there without being enabled and L2 is enabled
    // there without being one of its accounts, so O1 must remain the only enabled account.
    EXPECT_EQ(other, std::vector<std::string>{"O1"});
  }
}

TEST(HVXSetupSnapshotTest, AnAccountsChangedInfoAndAServiceTheSetUpDidNotNameAreKept) {
  HVXSetupSnapshot snapshot;
  EXPECT_FALSE(snapshot.setupInfoFor(kSnapshotLater)) << "nothing before the set-up";
  snapshot.applyEvent("setupCompleteWithInfo:", {snapshotSetup({"L1"})});
  // The dereferences of snapshotStartOf further down rely on this, because it returns nothing
  // until a set-up has been heard.
  ASSERT_TRUE(snapshot.heardSetup());

  // A service the set-up does not name has no account yet, and the set-up's paired device.
  const std::optional<HVXServiceState> unnamed = snapshotStartOf(snapshot, kSnapshotUnnamed);
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(unnamed->accounts().empty());
  EXPECT_EQ(unnamed->activeDeviceUniqueID(), "D-1");
  // An added account finds its service through the ServiceName in its own dictionary, while
  // enabling names the service as the second argument.
  snapshot.applyEvent("accountAdded:", {snapshotAccount("U1", kSnapshotUnnamed)});
  snapshot.applyEvent("accountEnabled:onService:", {Value("U1"), Value(kSnapshotUnnamed)});
  EXPECT_EQ(snapshotIDs(snapshotStartOf(snapshot, kSnapshotUnnamed)->enabledAccounts()), std::vector<std::string>{"U1"});

  // The daemon's switch moves every service, the ones no event has named yet too.
  snapshot.applyEvent("didSwitchActivePairedDevice:", {Value("D-2")});
  for (const char* service : {kSnapshotUnnamed, "com.example.never-named"}) {
    EXPECT_EQ(snapshotStartOf(snapshot, service)->activeDeviceUniqueID(), "D-2") << service;
  }

  // The account's dictionary as the last change gave it, whichever event carried it.
  snapshot.applyEvent("account:accountInfoChanged:",
                      {Value("L1"), Value(*snapshotAccount("L1", kSnapshotLater, "changed@example.com").dictionaryValue())});
  // The login is returned only if there is exactly one account. A change that added a second L1
  // instead of replacing the first would therefore give an empty result and fail the comparison.
  const auto loginOfOnlyAccount = [&]() -> std::optional<std::string> {
    const std::optional<HVXServiceState> later = snapshotStartOf(snapshot, kSnapshotLater);
    if (!later || later->accounts().size() != 1) return std::nullopt;
    return Value(later->accounts()[0].accountInfo).get<std::string>("LoginAs");
  };
  EXPECT_EQ(loginOfOnlyAccount(), "changed@example.com");
  // Here the dictionary is the only argument, so the account has to be found by the UniqueID
  // inside it; the event before passed the ID separately.
  snapshot.applyEvent("accountUpdated:", {snapshotAccount("L1", kSnapshotLater, "updated@example.com")});
  EXPECT_EQ(loginOfOnlyAccount(), "updated@example.com");

  // A reset goes back to the state before any set-up, so even a service that had accounts yields
  // nothing again.
  snapshot.reset();
  EXPECT_FALSE(snapshot.heardSetup());
  EXPECT_FALSE(snapshot.setupInfoFor(kSnapshotLater));
}
