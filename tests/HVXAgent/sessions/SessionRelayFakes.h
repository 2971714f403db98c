#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/sessions/SessionChannelRecorders.h"
#include "tests/HVXAgent/sessions/SessionsFixture.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"

namespace hvx::sessions::testing {

// The sessions fixture with the recording tunnel in place and sessions made on the service the
// test names (an account per service), handed the recording link manager.
class SessionRelayFixtureBase : public SessionsFixture {
 protected:
  void SetUp() override {
    SessionsFixture::SetUp();
    hvx::Instances::installForTesting<::HVXUTunController>(relayTunnel_);
  }
  std::shared_ptr<HVXDSession> makeSession(const std::string& serviceID = kSessionsTopic, bool initiator = true,
                                           hvx::ValueDictionary extra = {}) {
    std::string accountID = kSessionsAccountID;
    if (serviceID != kSessionsTopic) {
      accountID = "ACC-" + serviceID;
      if (!accounts_->accountWithUniqueID(accountID)) addAccount(accountID, services_->add(serviceID), {});
    }
    const std::vector<std::string> destinations = {"mailto:c@example.com"};
    hvx::ValueDictionary options = outgoingOptions("5E55-10N", destinations, accountID);
    options.set(std::string(HVXSessionIsInitiatorKey), hvx::Value(initiator));
    for (const auto& [key, value] : extra) options.set(key, value);
    std::shared_ptr<HVXDSession> session = HVXDSession::initWithAccountDestinationsOptions(accountID, destinations, options);
    if (session) session->setLinkManager(relayLinks_);
    return session;
  }
  // The session events the clients were sent with that selector.
  std::vector<hvx::testing::RecordingDaemon::Event> eventsNamed(const std::string& selector) const {
    std::vector<hvx::testing::RecordingDaemon::Event> out;
    for (const auto& event : daemon_->events()) {
      if (event.selector == selector) out.push_back(event);
    }
    return out;
  }

  std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> relayTunnel_ =
      std::make_shared<hvx::tunnel::testing::RecordingUTunController>();
  std::shared_ptr<SessionRecordingLinks> relayLinks_ = std::make_shared<SessionRecordingLinks>();
};

// The service decides more than the account: the deadline test expects a packet loss timer on the
// calling service and none on the stream service.
inline constexpr const char* kSessionRelayCallingService = "com.vexlo.private.ferrix.pellux.audio";
inline constexpr const char* kSessionRelayStreamService = "com.vexlo.private.ferrix.tamrix.stream";
inline constexpr const char* kSessionRelayLegacyService = "com.vexlo.private.ferrix.screensharing";
inline constexpr const char* kSessionRelayPhoneVelithService = "com.vexlo.private.ferrix.phonevelith";

}  // namespace hvx::sessions::testing
