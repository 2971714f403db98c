#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "HVXAgent/relay/api/HVXTrexaAllocator.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"
#include "tests/HVXAgent/relay/fakes/QuietTrexaAllocator.h"
#include "tests/HVXAgent/sessions/SessionsFixture.h"

namespace hvx::sessions::testing {

// Every send of a session through the account: the command, the message and the destinations.
class FlowRecordingSendSide final : public hvx::accounts::testing::QuietAccountSendSide {
 public:
  // Values the send parameters lack are stored as 0 or empty, so a command of 0 means that none
  // was set.
  struct Send {
    int64_t command = 0;
    hvx::ValueDictionary message;
    std::vector<std::string> destinations;
  };
  // Leaves no record: a send through this overload does not show up in sends.
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend) override {}
  // Neither callback is called, so to the sender the message stays forever on its way. No
  // behaviour that follows a completion can be seen with this recorder.
  void sendMessageWithSendParameters(::HVXDAccount&, std::shared_ptr<HVXSendParameters> parameters, WillSend,
                                     Completion) override {
    sends.push_back(Send{parameters->command().value_or(0), parameters->message().value_or(hvx::ValueDictionary()),
                         parameters->destinations().value_or(std::vector<std::string>{})});
  }
  std::vector<int64_t> commands() const {
    std::vector<int64_t> out;
    for (const Send& send : sends) out.push_back(send.command);
    return out;
  }
  std::vector<Send> sends;
};

// The allocator calls a session makes.
class FlowRecordingAllocator final : public hvx::relay::testing::QuietTrexaAllocator {
 public:
  void enablePushHandler(bool) override {}
  // Notes the recipients and drops the ready handler, so an allocation is asked for but never
  // completes.
  void setupNewAllocationSessionIDFromIdentityFromURIFromServiceOptionsConnectReadyHandler(
      const std::vector<std::string>& recipients, const std::optional<std::string>& sessionID,
      const std::optional<hvx::Data>&, const std::optional<std::string>&, const std::string&,
      const std::optional<hvx::ValueDictionary>&, ConnectReadyHandler) override {
    allocations.push_back(recipients);
    (void)sessionID;
  }
  // Answers with relaySessionID, which is nullopt until a test sets it; by default the session
  // finds no relay session for the token.
  std::optional<std::string> getRelaySessionIDForHVXSessionIDPushToken(const std::string&, const hvx::Data& token) override {
    lookedUpTokens.push_back(token);
    return relaySessionID;
  }
  void requestAllocationForRecipient(const std::optional<std::string>& sessionID) override {
    recipientRequests.push_back(sessionID.value_or(""));
  }
  void setInitiatorsAcceptedTokenPushToken(const std::optional<std::string>&,
                                           const std::optional<hvx::Data>& token) override {
    // A missing token is recorded as empty data, so the list still grows by one entry per call.
    acceptedTokens.push_back(token.value_or(hvx::Data{}));
  }
  void invalidateSession(const std::string& sessionID) override { invalidated.push_back(sessionID); }

  std::vector<std::vector<std::string>> allocations;
  std::vector<hvx::Data> lookedUpTokens;
  std::vector<std::string> recipientRequests;
  std::vector<hvx::Data> acceptedTokens;
  std::vector<std::string> invalidated;
  std::optional<std::string> relaySessionID;
};

inline constexpr const char* kFlowCallingService = "com.vexlo.private.ferrix.pellux.audio";
inline constexpr const char* kFlowPhoneVelithService = "com.vexlo.private.ferrix.phonevelith";
// The tokens differ so that one URI can stand for several devices: flowDestination() gives a
// different destination for each.
inline const hvx::Data kFlowPeerToken{0x1A, 0x1B};
inline const hvx::Data kFlowOtherToken{0x2A, 0x2B};
inline const hvx::Data kFlowThirdToken{0x3A, 0x3B};

// The result is dereferenced unchecked, so the token and URI must be ones a token-qualified ID can
// be built from.
inline std::string flowDestination(const hvx::Data& token, const std::string& uri = "mailto:c@example.com") {
  return *HVXCopyIDForTokenWithURI(token, uri);
}

// Sessions over the recording send side, allocator and tunnel; the peer's commands go through
// the controller as the incoming path hands them over.
class SessionFlowFixture : public SessionsFixture {
 protected:
  // The base set-up runs first; the recorders then go in before a test can create a session.
  void SetUp() override {
    SessionsFixture::SetUp();
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<HVXTrexaAllocator>(allocator_);
    accounts_->pairedDestinations = {std::string(HVXDefaultPairedDevice)};
  }

  // Gives one account per service and type, made on first use. The phone service with type 2 gets
  // "ACC-com.vexlo.private.ferrix.phonevelith-2", and a second call finds that account again. The
  // default topic with type 1 uses the account the base fixture already has.
  std::string accountFor(const std::string& serviceID, int64_t type = 1) {
    if (serviceID == kSessionsTopic && type == 1) return kSessionsAccountID;
    const std::string accountID = "ACC-" + serviceID + "-" + std::to_string(type);
    if (!accounts_->accountWithUniqueID(accountID)) {
      std::shared_ptr<::HVXDService> service = services_->serviceWithIdentifier(serviceID);
      addAccount(accountID, service ? service : services_->add(serviceID), {}, type);
    }
    return accountID;
  }
  // An outgoing session stored in the controller.
  std::shared_ptr<HVXDSession> outgoing(const std::string& id, std::vector<std::string> destinations,
                                        const std::string& serviceID = kSessionsTopic, int64_t accountType = 1) {
    std::shared_ptr<::HVXDSession> made =
        controller_->setupNewOutgoingSessionWithOptions(outgoingOptions(id, destinations, accountFor(serviceID, accountType)));
    // An unchecked cast to the concrete session. If the controller refuses the options, the null
    // pointer passes through unchanged.
    return std::static_pointer_cast<HVXDSession>(made);
  }
  // An incoming session stored in the controller, from the peer of `peerToken`.
  std::shared_ptr<HVXDSession> incoming(const std::string& id, const std::string& serviceID = kSessionsTopic,
                                        const hvx::Data& peerToken = kFlowPeerToken, bool withBlob = true) {
    hvx::ValueDictionary options = outgoingOptions(id, {flowDestination(peerToken)}, accountFor(serviceID));
    // The options are those of an outgoing session, so the role has to be turned round here.
    options.set(std::string(HVXSessionIsInitiatorKey), hvx::Value(false));
    // Left out on request, for the paths where a session must do without the peer's connection
    // data.
    if (withBlob) options.set(std::string(HVXDSessionMessageBlob), hvx::Value(hvx::Data{9, 9}));
    return controller_->setupNewIncomingSessionWithOptions(options);
  }
  static hvx::ValueDictionary command(const std::string& id) {
    return hvx::ValueDictionary{{std::string(HVXDSessionMessageSessionID), hvx::Value(id)},
                                {std::string(HVXDSessionMessageVersion), hvx::Value(int64_t{1})},
                                {std::string(HVXDSessionMessageParticipantID), hvx::Value("PEER-P")},
                                {std::string(HVXDSessionMessageBlob), hvx::Value(hvx::Data{4, 5})}};
  }
  // The peer's command as the incoming path hands it over: the sender token and the URI.
  void feed(HVXDSessionController::SessionCommand which, const hvx::ValueDictionary& payload,
            const std::optional<hvx::Data>& token = kFlowPeerToken,
            const std::optional<std::string>& fromID = std::string("mailto:c@example.com")) {
    using Command = HVXDSessionController::SessionCommand;
    // There is no default case, so a command added to the enum needs a case here or feed() will
    // send nothing for it.
    switch (which) {
      case Command::accept: controller_->processIncomingSessionAcceptMessageFromTokenFromID(payload, token, fromID); break;
      case Command::decline: controller_->processIncomingSessionDeclineMessageFromTokenFromID(payload, token, fromID); break;
      case Command::cancel: controller_->processIncomingSessionCancelMessageFromTokenFromID(payload, token, fromID); break;
      case Command::message: controller_->processIncomingSessionMessageFromTokenFromID(payload, token, fromID); break;
      case Command::end: controller_->processIncomingSessionEndMessageFromTokenFromID(payload, token, fromID); break;
      case Command::reinitiate:
        controller_->processIncomingSessionReinitiateMessageFromTokenFromID(payload, token, fromID);
        break;
    }
    engine_.runReady();
  }
  // One entry per matching event, with an empty string where the audience has no entitlement, so
  // the size is also the number of events.
  std::vector<std::string> eventsNamed(const std::string& selector) const {
    std::vector<std::string> out;
    for (const hvx::testing::RecordingDaemon::Event& event : daemon_->events()) {
      if (event.selector == selector) out.push_back(event.audience.entitlement.value_or(""));
    }
    return out;
  }
  // A missing key and a value that is not an integer both give nullopt.
  static std::optional<int64_t> integerIn(const hvx::ValueDictionary& message, std::string_view key) {
    const hvx::Value* value = message.find(key);
    return value ? value->int64Value() : std::nullopt;
  }
  // What holds after every step: critical reliability is on exactly while a session is in 1-6,
  // and an ended session has no timer armed.
  void expectSessionInvariants(const std::shared_ptr<HVXDSession>& session) {
    // Timers are invalidated by posted work, so this has to run first or a cleared timer could
    // still be reported as armed.
    engine_.runReady();
    bool anyLive = false;
    for (const std::string& key : controller_->sessionKeys()) {
      std::shared_ptr<HVXDSession> stored = controller_->realTimeSessionWithUniqueID(key);
      // The lookup gives null for an entry that is not a real-time session; such an entry does not
      // count as live.
      anyLive = anyLive || (stored && stored->state() >= 1 && stored->state() <= 6);
    }
    EXPECT_EQ(network_->enableCriticalReliability(), anyLive);
    if (session->state() != HVXDSession::kStateEnded) return;
    EXPECT_FALSE(session->hasInviteTimer());
    EXPECT_FALSE(session->hasConnectionTimer());
    EXPECT_FALSE(session->hasEndSessionTimer());
    EXPECT_FALSE(session->hasPacketLossTimer());
    EXPECT_FALSE(session->hasReinitiateTimer());
  }

  std::shared_ptr<FlowRecordingSendSide> sendSide_ = std::make_shared<FlowRecordingSendSide>();
  std::shared_ptr<FlowRecordingAllocator> allocator_ = std::make_shared<FlowRecordingAllocator>();
};

}  // namespace hvx::sessions::testing
