#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/pairing/HVXSwapletHelper.h"
#include "HVXAgent/pairing/SwapletHelperNeighbours.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"

namespace {

using CallLog = std::vector<std::string>;

// The reset removes this peer and the next step adds it again with the new Bluetooth identifier,
// so the peer ID stays the same across a switch.
constexpr const char* kSwapletDefaultPeer = "00000000-0000-0000-0000-000000000002";

// Writes a missing value as "none", which keeps it distinct from an empty string in the log.
std::string optionalText(const std::optional<std::string>& text) { return text ? *text : "none"; }

// The neighbours of the switch, recording every call in the shared log; the tunnel's
// obliteration completes only when the test says so.
class RecordingSwapletNeighbours final : public hvx::pairing::SwapletHelperNeighbours {
 public:
  explicit RecordingSwapletNeighbours(CallLog& log) : log_(log) {}

  std::vector<hvx::pairing::LocalOnlyAccount> accounts;
  std::vector<std::function<void(bool)>> obliterations;  // waiting completions, oldest first

  // Completes the oldest waiting obliteration, as done or (`obliterated` false) as failed.
  void finishObliteration(bool obliterated = true) {
    ASSERT_FALSE(obliterations.empty());
    std::function<void(bool)> completion = std::move(obliterations.front());
    obliterations.erase(obliterations.begin());
    completion(obliterated);
  }

  std::vector<hvx::pairing::LocalOnlyAccount> localOnlyAccounts() override {
    log_.push_back("localOnlyAccounts");
    return accounts;
  }
  void markAllMessagesAsPendingDeleteForAccountsWithDestinationDevice(const std::vector<std::string>& ids,
                                                                      const std::string& device) override {
    std::string joined;
    for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
    log_.push_back("markPendingDelete([" + joined + "], " + device + ")");
  }
  void synchronizeAccounts() override { log_.push_back("synchronizeAccounts"); }
  void synchronizePreferredAccount() override { log_.push_back("synchronizePreferredAccount"); }
  void broadcastDeactivatePairedDevices() override { log_.push_back("clients.deactivatePairedDevices"); }
  void removeSessionKeyForAllTokenFromMainQueue() override { log_.push_back("removeSessionKeyForAllToken"); }
  void removeAllCachedSessionsFromMainQueue() override { log_.push_back("removeAllCachedSessions"); }
  void resetAllSessions() override { log_.push_back("resetAllSessions"); }
  void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& id, const std::optional<std::string>& bt) override {
    log_.push_back("addUTunPeer(" + id + ", " + optionalText(bt) + ")");
  }
  void removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string& id, const std::optional<std::string>& bt,
                                                    int64_t reason) override {
    log_.push_back("removeUTunPeer(" + id + ", " + optionalText(bt) + ", " + std::to_string(reason) + ")");
  }
  void prepareForSwaplet() override { log_.push_back("prepareForSwaplet"); }
  void updatecloudDeliveryStateOnDefaultPeer() override { log_.push_back("updatecloudDeliveryState"); }
  void addPairedDevice(const std::string& cbuuid) override { log_.push_back("tunnel.addPairedDevice(" + cbuuid + ")"); }
  void tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string& id, const std::optional<std::string>& bt) override {
    log_.push_back("tearDownEncryption(" + id + ", " + optionalText(bt) + ")");
  }
  void obliterateConnectionInfoWithCompletionOnMainQueue(std::function<void(bool)> completion) override {
    log_.push_back("obliterateConnectionInfo");
    obliterations.push_back(std::move(completion));
  }

 private:
  CallLog& log_;
};

// A pairing manager with one active device (by Bluetooth identifier and unique ID); activation
// answers the result the test sets and, on success, makes the device active.
class SwapletPairingManager final : public hvx::pairing::testing::QuietPairingManager {
 public:
  explicit SwapletPairingManager(CallLog& log) : log_(log) {}

  std::optional<std::string> activeCBUUID;
  std::optional<std::string> activeUniqueID;
  int64_t activationResult = 0;

  std::optional<std::string> pairedDeviceUniqueID() const override { return activeUniqueID; }
  std::optional<std::string> pairedDeviceUUIDString() const override { return activeCBUUID; }
  std::set<std::string> allPairedUniqueIDs() const override { return {}; }
  bool isCurrentDevicePairedOrPairing() const override { return true; }
  std::optional<hvx::Data> pairedDevicePublicKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override { return std::nullopt; }
  int64_t activatePairedDeviceWithCBUUID(const std::string& cbuuid) override {
    log_.push_back("pairing.activate(" + cbuuid + ")");
    // Only 0 makes the device active. After any other result the fake stays without an active
    // device if the reset has already cleared the old one.
    if (activationResult == 0) {
      activeCBUUID = cbuuid;
      // Derived from the identifier but different from it, so an announcement that passed the
      // Bluetooth identifier instead of the unique ID would be noticed.
      activeUniqueID = "unique-of-" + cbuuid;
    }
    return activationResult;
  }
  void deactivatePairedDevices() override {
    log_.push_back("pairing.deactivatePairedDevices");
    // From here on the old unique ID is gone, so the helper has to use it for marking messages
    // before it deactivates.
    activeCBUUID.reset();
    activeUniqueID.reset();
  }
  void ensureCommunicationWithActivePairedDeviceIsPossible() override { log_.push_back("pairing.ensureCommunication"); }

 private:
  CallLog& log_;
};

// What one switch reported: its completions (error codes, -1 for none) and announcements.
struct SwapletOutcome {
  std::vector<int64_t> completions;
  // The helper's flag as seen from inside each completion, at the same index as in `completions`.
  std::vector<bool> swapletingDuringCompletion;
  std::vector<std::string> announcements;
};

class SwapletHelperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pairing_->activeCBUUID = "OLD-BT";
    pairing_->activeUniqueID = "OLD-UNIQUE";
  }

  // Both callbacks hold `outcome` by reference, so it must live until the switch has completed,
  // which can be long after this call returns.
  void startSwaplet(const std::string& cbuuid, SwapletOutcome& outcome) {
    helper_->initiateSwapletToDeviceWithCBUUIDBroadcasterCompletionBlock(
        cbuuid,
        [this, &outcome](const std::optional<std::string>& uniqueID) {
          log_.push_back("clients.didSwitchActivePairedDevice(" + optionalText(uniqueID) + ")");
          outcome.announcements.push_back(optionalText(uniqueID));
        },
        [this, &outcome](const std::optional<HVXError>& error) {
          log_.push_back("completion");
          if (error) {
            EXPECT_EQ(error->domain(), HVXLocalPairingErrorDomain);
          }
          outcome.completions.push_back(error ? error->code() : -1);
          outcome.swapletingDuringCompletion.push_back(helper_->isSwapleting());
        });
  }

  platform::TestEngine engine_;
  // Declared before the fakes because both keep a reference to it; members are destroyed in
  // reverse order, so the log outlives the fixture's hold on them.
  CallLog log_;
  std::shared_ptr<RecordingSwapletNeighbours> neighbours_ = std::make_shared<RecordingSwapletNeighbours>(log_);
  std::shared_ptr<SwapletPairingManager> pairing_ = std::make_shared<SwapletPairingManager>(log_);
  std::shared_ptr<hvx::pairing::HVXSwapletHelper> helper_ =
      hvx::pairing::HVXSwapletHelper::create({.neighbours = neighbours_, .pairingManager = pairing_});
};

// The calls of one reset with OLD-UNIQUE active and no local-only accounts. Marking is expected
// even with an empty list, and the obliteration comes last because the rest of the switch waits
// for it.
const CallLog kSwapletResetCalls = {
    "localOnlyAccounts",
    "markPendingDelete([], OLD-UNIQUE)",
    "pairing.deactivatePairedDevices",
    "clients.deactivatePairedDevices",
    "removeSessionKeyForAllToken",
    "removeAllCachedSessions",
    "resetAllSessions",
    std::string("removeUTunPeer(") + kSwapletDefaultPeer + ", none, 24)",
    std::string("tearDownEncryption(") + kSwapletDefaultPeer + ", none)",
    "obliterateConnectionInfo",
};

// Stops at the activation, since the calls after it depend on its result.
CallLog swapletCallsAfterReset(const std::string& cbuuid) {
  return {std::string("addUTunPeer(") + kSwapletDefaultPeer + ", " + cbuuid + ")", "prepareForSwaplet",
          "pairing.activate(" + cbuuid + ")"};
}

// Takes `first` by value and extends that copy, so the shared `kSwapletResetCalls` stays unchanged
// for other tests.
CallLog concatenated(CallLog first, const CallLog& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

TEST_F(SwapletHelperFixture, ASwitchResetsTheOldDeviceThenActivatesAndAnnouncesTheNewOne) {
  SwapletOutcome outcome;
  startSwaplet("NEW-BT", outcome);
  // Nothing of the new device may appear yet: the log ends with the pending obliteration.
  EXPECT_EQ(log_, kSwapletResetCalls);
  EXPECT_TRUE(helper_->isSwapleting());
  EXPECT_TRUE(outcome.completions.empty()) << "the answer waits for the tunnel's obliteration";

  neighbours_->finishObliteration();
  const CallLog finish = {"tunnel.addPairedDevice(NEW-BT)",
                          "pairing.ensureCommunication",
                          "updatecloudDeliveryState",
                          "synchronizeAccounts",
                          "synchronizePreferredAccount",
                          "clients.didSwitchActivePairedDevice(unique-of-NEW-BT)",
                          "completion"};
  EXPECT_EQ(log_, concatenated(concatenated(kSwapletResetCalls, swapletCallsAfterReset("NEW-BT")), finish));
  EXPECT_EQ(outcome.completions, std::vector<int64_t>{-1});
  // The flag is still set while the completion runs and is cleared only afterwards, so code called
  // from the completion still sees a switch in progress.
  EXPECT_EQ(outcome.swapletingDuringCompletion, std::vector<bool>{true});
  EXPECT_FALSE(helper_->isSwapleting());
}

TEST_F(SwapletHelperFixture, SwitchingToTheActiveDeviceInAnyCaseAnswersAtOnceWithoutAReset) {
  SwapletOutcome outcome;
  // Differs from the active "OLD-BT" only in case, so the identifiers must be compared without
  // regard to case. The completion runs before this call returns, with no announcement and with
  // the flag unset.
  startSwaplet("old-bt", outcome);
  EXPECT_EQ(log_, CallLog{"completion"});
  EXPECT_EQ(outcome.completions, std::vector<int64_t>{-1});
  EXPECT_EQ(outcome.swapletingDuringCompletion, std::vector<bool>{false});
  EXPECT_FALSE(helper_->isSwapleting());
}

// A failed activation answers with the table's error after the reset already happened, and
// nothing of the new device is brought up.
TEST_F(SwapletHelperFixture, AFailedActivationAnswersItsErrorAndBringsNothingUp) {
  struct Row {
    int64_t activation;
    int64_t code;  // -1: no error
  };
  // Results 2, 3 and 4 give the error codes 4, 5 and 1. Results 1 and 5 are not 0 either, yet they
  // carry no error, so the switch goes on to bring-up and announcement as it does after a success.
  for (const Row row : {Row{2, 4}, Row{3, 5}, Row{4, 1}, Row{1, -1}, Row{5, -1}}) {
    SCOPED_TRACE("activation result " + std::to_string(row.activation));
    log_.clear();
    // The previous round's reset cleared the active device, so each round restores it; otherwise
    // the later rows would start from a different state.
    pairing_->activeCBUUID = "OLD-BT";
    pairing_->activeUniqueID = "OLD-UNIQUE";
    pairing_->activationResult = row.activation;
    SwapletOutcome outcome;
    startSwaplet("NEW-BT", outcome);
    neighbours_->finishObliteration();
    EXPECT_EQ(outcome.completions, std::vector<int64_t>{row.code});
    EXPECT_EQ(outcome.announcements.size(), row.code == -1 ? 1u : 0u);
    const bool broughtUp = std::find(log_.begin(), log_.end(), "tunnel.addPairedDevice(NEW-BT)") != log_.end();
    EXPECT_EQ(broughtUp, row.code == -1);
    // One deactivation per round shows that the reset ran before the activation result was known.
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "pairing.deactivatePairedDevices"), 1);
    EXPECT_FALSE(helper_->isSwapleting());
  }
}

// A tunnel that cannot forget the old device (it has no link manager) ends the switch at once with
// the not-supported error: the flag goes down and nothing of the new device is brought up.
TEST_F(SwapletHelperFixture, AResetTheTunnelCannotFinishAnswersTheSwitchWithItsFailure) {
  SwapletOutcome outcome;
  startSwaplet("NEW-BT", outcome);
  neighbours_->finishObliteration(false);
  EXPECT_EQ(outcome.completions, std::vector<int64_t>{1});
  EXPECT_EQ(log_, concatenated(kSwapletResetCalls, {"completion"}));
  EXPECT_FALSE(helper_->isSwapleting());

  SwapletOutcome reset;
  helper_->resetCommunicationStateBeforeSwapletWithCompletionBlock([&](const std::optional<HVXError>& error) {
    reset.completions.push_back(error ? error->code() : -1);
  });
  neighbours_->finishObliteration(false);
  EXPECT_EQ(reset.completions, std::vector<int64_t>{1}) << "the reset alone answers its failure too";
}

TEST_F(SwapletHelperFixture, OnlyLocalOnlyServicesThatKeepNoPendingMessagesHaveTheirMessagesMarkedForDeletion) {
  // The second value says whether the service keeps pending messages, so only the middle account
  // is left out.
  neighbours_->accounts = {{"acct-a", false}, {"acct-keeps", true}, {"acct-c", false}};
  // An empty completion is enough here, since the obliteration is left waiting and the marking
  // happens before it.
  helper_->resetCommunicationStateBeforeSwapletWithCompletionBlock({});
  // Must be fatal, because the next line reads index 1; index 0 holds the query for the accounts.
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_[1], "markPendingDelete([acct-a,acct-c], OLD-UNIQUE)");
}

TEST_F(SwapletHelperFixture, WithNoDeviceActiveTheResetMarksNothingAndRunsTheRest) {
  pairing_->activeCBUUID.reset();
  pairing_->activeUniqueID.reset();
  int completions = 0;
  helper_->resetCommunicationStateBeforeSwapletWithCompletionBlock([&](const std::optional<HVXError>& error) {
    EXPECT_FALSE(error.has_value());
    ++completions;
  });
  // Skipping two entries drops the account query and the marking, which need the old device's
  // unique ID. Everything from the deactivation onwards still runs, in the same order.
  EXPECT_EQ(log_, CallLog(kSwapletResetCalls.begin() + 2, kSwapletResetCalls.end()));
  EXPECT_FALSE(helper_->isSwapleting()) << "the reset alone is no switch";
  neighbours_->finishObliteration();
  // The completion is counted only after the obliteration is released, and it must come exactly
  // once.
  EXPECT_EQ(completions, 1);
}

// Two switches overlapping: the first to end leaves the flag set while the other still resets.
TEST_F(SwapletHelperFixture, OverlappingSwitchesKeepTheFlagUntilTheLastEnds) {
  SwapletOutcome first;
  SwapletOutcome second;
  startSwaplet("NEW-BT", first);
  // The first reset has already cleared the active identifier; this gives the second switch an
  // active device that is not its target.
  pairing_->activeCBUUID = "OTHER-ACTIVE";  // the second starts while the first's reset waits
  startSwaplet("NEWER-BT", second);
  ASSERT_EQ(neighbours_->obliterations.size(), 2u);

  // Releases the oldest obliteration, which belongs to the first switch. Its end must not clear
  // the flag, because the second switch still waits for its own.
  neighbours_->finishObliteration();
  EXPECT_EQ(first.completions.size(), 1u);
  EXPECT_TRUE(helper_->isSwapleting());
  neighbours_->finishObliteration();
  EXPECT_EQ(second.completions.size(), 1u);
  EXPECT_FALSE(helper_->isSwapleting());
}

TEST(SwapletErrorForActivationResult, FollowsTheActivationResult) {
  struct Row {
    int64_t result;
    std::optional<int64_t> code;
  };
  // Results outside 2 to 4, including the negative one, must give no error, so an unknown result
  // is not reported as a failure.
  for (const Row row : {Row{0, std::nullopt}, Row{1, std::nullopt}, Row{2, 4}, Row{3, 5}, Row{4, 1}, Row{5, std::nullopt},
                        Row{-1, std::nullopt}}) {
    const std::optional<HVXError> error = hvx::pairing::swapletErrorForActivationResult(row.result);
    // Past this point the error and the expected code are both present or both absent, which makes
    // reading `*row.code` below valid.
    ASSERT_EQ(error.has_value(), row.code.has_value()) << row.result;
    if (error) {
      EXPECT_EQ(error->code(), *row.code);
      EXPECT_EQ(error->domain(), HVXLocalPairingErrorDomain);
      EXPECT_TRUE(error->userInfo().empty());
    }
  }
}
