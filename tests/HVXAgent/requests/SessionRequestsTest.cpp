#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/requests/HVXDaemonCompanionRequests.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/requests/AccountRequestsFakes.h"
#include "tests/HVXAgent/sessions/fakes/QuietSession.h"
#include "tests/HVXAgent/sessions/fakes/RecordingSessionController.h"

namespace {

using account_requests_fakes::RecordingAccountRegistry;
using account_requests_fakes::RecordingRequestFrame;
using account_requests_fakes::ServiceCatalogue;
using SessionReqCalls = std::vector<std::string>;

// The service for which the fixture grants entitlements. Account ACC and session S1 belong to it.
constexpr const char* kSessionReqService = "com.vexlo.qvt";
// Known to the catalogue but covered by no entitlement, so account OTHER and session S2 exist and
// are still out of the caller's reach.
constexpr const char* kSessionReqOtherService = "com.vexlo.other";

// A session that records what it is told.
class SessionReqSession final : public hvx::sessions::testing::QuietSession {
 public:
  // The list is borrowed from the fixture and shared by all sessions, so an entry tells what was
  // called but not on which session.
  SessionReqSession(std::string account, SessionReqCalls* calls) : account_(std::move(account)), calls_(calls) {}
  std::string accountID() const override { return account_; }
  // Records the owner given to the session; an absent ID would read "client:nil".
  void setClientID(const std::optional<std::string>& id) override { calls_->push_back("client:" + id.value_or("nil")); }
  void sendSessionMessage(const std::optional<hvx::Data>&) override { calls_->push_back("message"); }
  // The options themselves are left out of the entry. What is recorded is the form of the
  // invitation and its flag, for example "inviteOptions:NO".
  void sendInvitationWithOptionsDeclineOnError(const std::optional<hvx::ValueDictionary>&, bool decline) override {
    calls_->push_back(std::string("inviteOptions:") + (decline ? "YES" : "NO"));
  }
  // A prefix of its own keeps this form apart from the one with options, so a handler that
  // forwards to the wrong one is noticed.
  void sendInvitationWithDataDeclineOnError(const std::optional<hvx::Data>&, bool decline) override {
    calls_->push_back(std::string("inviteData:") + (decline ? "YES" : "NO"));
  }
  void acceptInvitation() override { calls_->push_back("accept"); }
  void acceptInvitationWithData(const std::optional<hvx::Data>&) override { calls_->push_back("acceptData"); }
  void declineInvitation() override { calls_->push_back("decline"); }
  void declineInvitationWithData(const std::optional<hvx::Data>&) override { calls_->push_back("declineData"); }
  void cancelInvitation() override { calls_->push_back("cancel"); }
  void cancelInvitationWithData(const std::optional<hvx::Data>&) override { calls_->push_back("cancelData"); }
  // The number is part of the entry, so the 7 passed by the test has to arrive unchanged as
  // "cancelReason:7".
  void cancelInvitationWithRemoteEndedReasonOverride(uint32_t reason) override {
    calls_->push_back("cancelReason:" + std::to_string(reason));
  }
  void endSession() override { calls_->push_back("end"); }
  void endSessionWithData(const std::optional<hvx::Data>&) override { calls_->push_back("endData"); }
  void setPreferences(const hvx::ValueDictionary&) override { calls_->push_back("preferences"); }
  void setInviteTimeout(int64_t seconds) override { calls_->push_back("timeout:" + std::to_string(seconds)); }

 private:
  std::string account_;
  // Not owned; the fixture's list has to outlive the session.
  SessionReqCalls* calls_;
};

class SessionRequestHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_->add(kSessionReqService);
    services_->add(kSessionReqOtherService);
    registry_->store("ACC", services_->serviceWithIdentifier(kSessionReqService), "a@example.com");
    registry_->store("OTHER", services_->serviceWithIdentifier(kSessionReqOtherService), "a@example.com");
    controller_->makeOutgoing = [this](const hvx::ValueDictionary&) {
      return std::make_shared<SessionReqSession>("ACC", &calls_);
    };
    controller_->onCleanupSession = [this](const std::string& uniqueID) { calls_.push_back("cleanup:" + uniqueID); };
    controller_->sessions["S1"] = std::make_shared<SessionReqSession>("ACC", &calls_);
    controller_->sessions["S2"] = std::make_shared<SessionReqSession>("OTHER", &calls_);
    entitle({kHVXSessionEntitlement, kHVXSessionPrivateEntitlement});
    hvx::Instances::installForTesting<hvx::core::DaemonRequestFrame>(frame_);
    hvx::Instances::installForTesting<HVXDAccountController>(registry_);
    hvx::Instances::installForTesting<HVXDServiceController>(services_);
    hvx::Instances::installForTesting<HVXDSessionController>(controller_);
  }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // The caller holds these entitlements for the session service only.
  void entitle(std::initializer_list<std::string_view> names) {
    // Starts from an empty dictionary, so a call replaces the earlier grants and does not add to
    // them. That is how a test takes the private entitlement away again.
    frame_->entitlements = hvx::ValueDictionary();
    for (std::string_view name : names) {
      // The value is an array of service names, here with one element. An entitlement is thus held
      // for particular services, and S2 is refused even while both names are present.
      frame_->entitlements->set(std::string(name),
                                hvx::Value(hvx::Value::Array{hvx::Value(std::string(kSessionReqService))}));
    }
  }
  // Looks for the text anywhere in the captured log, so an older warning would match too. Clear
  // the log before a request whose warning is to be checked.
  bool logged(std::string_view text) const { return log_->containsText(text); }

  platform::TestEngine engine_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{log_};
  QLMessageContext context_;
  SessionReqCalls calls_;
  std::shared_ptr<RecordingRequestFrame> frame_ = std::make_shared<RecordingRequestFrame>();
  std::shared_ptr<RecordingAccountRegistry> registry_ = std::make_shared<RecordingAccountRegistry>();
  std::shared_ptr<ServiceCatalogue> services_ = std::make_shared<ServiceCatalogue>();
  std::shared_ptr<hvx::sessions::testing::RecordingSessionController> controller_ = std::make_shared<hvx::sessions::testing::RecordingSessionController>();
  hvx::requests::HVXDaemonCompanionRequests handlers_;
};

}  // namespace

// Every handler over a session: what it forwards, the entitlement it needs, and the not-found
// warning for a caller without it, an unknown session and a session of another service.
TEST_F(SessionRequestHandlersTest, EachHandlerForwardsUnderItsEntitlementOrWarns) {
  using Request = std::function<void(hvx::requests::HVXDaemonCompanionRequests&, const std::string&,
                                     const QLMessageContext&)>;
  // The cases capture this by reference, so it has to stay alive for as long as they are used.
  const hvx::Data data{1, 2, 3};
  // forwarded is the start of the expected entry, and warning is the end of the not-found message,
  // after the session ID. needsPrivate says whether the plain entitlement alone has to be refused.
  struct Case {
    const char* name;
    Request request;
    bool needsPrivate;
    const char* forwarded;
    const char* warning;
  };
  // One case for each request. The arguments are chosen to be visible in the entry: true for
  // declineOnError gives "inviteData:YES", while the form with options has no such argument and
  // has to arrive as NO. Most lambdas pass the ID first, but messages, preferences and the invite
  // timeout take it second.
  const std::vector<Case> cases{
      {"cleanupSession", [](auto& h, auto& id, auto& c) { h.cleanupSessionMessageContext(id, c); }, false,
       "cleanup:", "to clean up"},
      {"sendInvitation:withOptions:",
       [](auto& h, auto& id, auto& c) { h.sendInvitationWithOptionsMessageContext(id, hvx::ValueDictionary{}, c); }, false,
       "inviteOptions:NO", "to send invitation, ignoring"},
      {"sendInvitation:withData:declineOnError:",
       [&data](auto& h, auto& id, auto& c) { h.sendInvitationWithDataDeclineOnErrorMessageContext(id, data, true, c); },
       true, "inviteData:YES", "to send invitation with data to"},
      {"acceptInvitation:", [](auto& h, auto& id, auto& c) { h.acceptInvitationMessageContext(id, c); }, false, "accept",
       "to accept invitation, ignoring"},
      {"acceptInvitation:withData:",
       [&data](auto& h, auto& id, auto& c) { h.acceptInvitationWithDataMessageContext(id, data, c); }, true,
       "acceptData", "to accept invitation with data with"},
      {"declineInvitation:", [](auto& h, auto& id, auto& c) { h.declineInvitationMessageContext(id, c); }, false,
       "decline", "to decline invitation, ignoring"},
      {"declineInvitation:withData:",
       [&data](auto& h, auto& id, auto& c) { h.declineInvitationWithDataMessageContext(id, data, c); }, true,
       "declineData", "to decline invitation with data with"},
      {"cancelInvitation:", [](auto& h, auto& id, auto& c) { h.cancelInvitationMessageContext(id, c); }, false,
       "cancel", "to cancel invitation, ignoring"},
      {"cancelInvitation:withData:",
       [&data](auto& h, auto& id, auto& c) { h.cancelInvitationWithDataMessageContext(id, data, c); }, true,
       "cancelData", "to cancel invitation with data with"},
      {"cancelInvitation:withRemoteEndedReasonOverride:",
       [](auto& h, auto& id, auto& c) { h.cancelInvitationWithRemoteEndedReasonOverrideMessageContext(id, 7, c); },
       true, "cancelReason:7", "to cancel invitation with remote ended reason override with"},
      {"endSession:", [](auto& h, auto& id, auto& c) { h.endSessionMessageContext(id, c); }, false, "end",
       "to end session, ignoring"},
      {"endSession:withData:", [&data](auto& h, auto& id, auto& c) { h.endSessionWithDataMessageContext(id, data, c); },
       true, "endData", "to end session with data"},
      {"sendSessionMessage:toSession:",
       [&data](auto& h, auto& id, auto& c) { h.sendSessionMessageToSessionMessageContext(data, id, c); }, true,
       "message", "to send message to"},
      {"setPreferences:", [](auto& h, auto& id, auto& c) {
         h.setPreferencesForSessionWithUniqueIDMessageContext(hvx::ValueDictionary{}, id, c);
       }, false, "preferences", "to set preferences"},
      {"setInviteTimetout:",
       [](auto& h, auto& id, auto& c) { h.setInviteTimetoutForSessionWithUniqueIDMessageContext(30, id, c); }, false,
       "timeout:30", "to set invite timeout"},
      {"acknowledgeSessionID:clientID:",
       [](auto& h, auto& id, auto& c) { h.acknowledgeSessionIDClientIDMessageContext(id, std::string("C9"), c); }, false,
       "client:C9", "to acknowledge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Grants both again, so that no case depends on how the one before it ended.
    entitle({kHVXSessionEntitlement, kHVXSessionPrivateEntitlement});
    calls_.clear();
    c.request(handlers_, "S1", context_);
    // Exactly one call is allowed, and the check is fatal because the next line reads the first
    // element.
    ASSERT_EQ(calls_.size(), 1u);
    // rfind with position 0 tests the start of the string only. A prefix is enough, since clean-up
    // adds the session ID: "cleanup:S1" starts with "cleanup:".
    EXPECT_EQ(calls_[0].rfind(c.forwarded, 0), 0u) << calls_[0];

    // Only the plain entitlement: the private requests are refused like an unknown session.
    entitle({kHVXSessionEntitlement});
    calls_.clear();
    log_->clear();
    c.request(handlers_, "S1", context_);
    // Works in both directions: a private request must leave the list empty, and a plain one must
    // still go through.
    EXPECT_EQ(calls_.empty(), c.needsPrivate);
    // For a private request the message has to be the one for an unknown session, for example
    // "HVXDaemon - Could not find session with uniqueID S1 to send message to". A plain request
    // must not log it.
    EXPECT_EQ(logged(std::string("HVXDaemon - Could not find session with uniqueID S1 ") + c.warning), c.needsPrivate);

    // Restored so that the refusals below are due to the session and not to a missing entitlement.
    entitle({kHVXSessionEntitlement, kHVXSessionPrivateEntitlement});
    // NOPE is in no map, while S2 exists but belongs to an account of the other service.
    for (const char* refused : {"NOPE", "S2", ""}) {
      calls_.clear();
      log_->clear();
      c.request(handlers_, refused, context_);
      EXPECT_TRUE(calls_.empty()) << refused;
      EXPECT_TRUE(logged(std::string("uniqueID ") + refused + " " + c.warning)) << refused;
    }
  }
}

// Set-up always makes the initiating side, owned by the configuration's client; an unknown
// account or one of another service creates nothing.
TEST_F(SessionRequestHandlersTest, SetupForcesTheInitiatorAndSetsTheOwner) {
  handlers_.setupNewSessionWithConfigurationMessageContext(
      hvx::ValueDictionary{{std::string(HVXSessionAccountIDKey), hvx::Value(std::string("ACC"))},
                           {std::string(HVXSessionClientID), hvx::Value(std::string("C1"))},
                           {std::string(HVXSessionIsInitiatorKey), hvx::Value(false)}},
      context_);
  ASSERT_EQ(controller_->outgoingSetups.size(), 1u);
  const hvx::Value* initiator = controller_->outgoingSetups[0].find(HVXSessionIsInitiatorKey);
  ASSERT_NE(initiator, nullptr);
  EXPECT_EQ(initiator->boolValue(), true);
  EXPECT_EQ(calls_, SessionReqCalls{"client:C1"});

  for (const char* account : {"MISSING", "OTHER"}) {
    SCOPED_TRACE(account);
    handlers_.setupNewSessionWithConfigurationMessageContext(
        hvx::ValueDictionary{{std::string(HVXSessionAccountIDKey), hvx::Value(std::string(account))}}, context_);
    EXPECT_EQ(controller_->outgoingSetups.size(), 1u);
  }
}

// Client data and session messages reach the logs by their length only.
TEST_F(SessionRequestHandlersTest, DataIsLoggedByLengthOnly) {
  // Six readable bytes, so the log should show "<6 bytes>", and any leak of the content as text
  // would contain the word itself.
  const hvx::Data secret{'s', 'e', 'c', 'r', 'e', 't'};
  handlers_.sendSessionMessageToSessionMessageContext(secret, std::string("S1"), context_);
  handlers_.acceptInvitationWithDataMessageContext(std::string("S1"), secret, context_);
  EXPECT_TRUE(logged("<6 bytes>"));
  // The log is not cleared between the two requests, so this one search covers both of them.
  EXPECT_FALSE(logged("secret"));
}
