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
#include "tests/HVXAgent/tunnel/fakes/QuietUTunController.h"

namespace hvx::sessions::testing {

// A tunnel controller that records what a session asks of it and keeps every handler for the
// test to answer. Main queue.
class SessionRelayRecordingTunnel final : public hvx::tunnel::testing::QuietUTunController {
 public:
  struct Open {
    hvx::ValueDictionary options;
    platform::Queue queue;
    OpenSocketCompletion completion;
  };
  struct Connect {
    std::string sessionID;
    HVXGlobalLinkSessionInfo info;
    ErrorHandler handler;
  };
  struct Accepted {
    std::string sessionID;
    std::optional<std::string> relaySessionID;
    hvx::ValueDictionary options;
  };

  void reloadSettings() override {}
  void cleanupSocketsForClient(const std::string&) override {}
  void stopGlobalLink(const std::string& id) override { calls.push_back("stopGlobalLink " + id); }
  void startGlobalLinkForDefaultPairedDevice() override {}
  void stopUDPGlobalLinkForDevice(const std::string& id) override { calls.push_back("stopUDPGlobalLink " + id); }
  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                   OpenSocketCompletion completion) override {
    opens.push_back(Open{options, queue, std::move(completion)});
  }
  void closeSocketWithOptions(const hvx::ValueDictionary& options) override {
    closes.push_back(options);
    calls.push_back("close " + streamOf(options) + " @" + deviceOf(options));
  }
  void connectGlobalLinkSessionInfoConnectReadyHandler(const std::string& sessionID,
                                                       const HVXGlobalLinkSessionInfo& info,
                                                       ErrorHandler handler) override {
    connects.push_back(Connect{sessionID, info, std::move(handler)});
  }
  void disconnectGlobalLinkCompletionHandler(const std::string& sessionID, ErrorHandler handler) override {
    calls.push_back("disconnectGlobalLink " + sessionID);
    disconnects.push_back(std::move(handler));
  }
  void setAcceptedRelaySessionRelaySessionIDOptions(const std::string& sessionID, const OptionalID& relaySessionID,
                                                    const hvx::ValueDictionary& options) override {
    accepted.push_back(Accepted{sessionID, relaySessionID, options});
  }

  // Answers the open at `index` with the socket (-1 and an error for a failure).
  void complete(size_t index, int socket, std::optional<HVXError> error = std::nullopt) {
    opens.at(index).completion(std::nullopt, 0, std::nullopt, 0, socket, error);
  }
  static std::string streamOf(const hvx::ValueDictionary& options) {
    const hvx::Value* value = options.find(HVXOpenSocketOptionStreamNameKey);
    return value && value->stringValue() ? *value->stringValue() : std::string();
  }
  static std::string deviceOf(const hvx::ValueDictionary& options) {
    const hvx::Value* value = options.find(HVXOpenSocketOptionCBUUIDKey);
    return value && value->stringValue() ? *value->stringValue() : std::string();
  }

  std::vector<Open> opens;
  std::vector<hvx::ValueDictionary> closes;
  std::vector<Connect> connects;
  std::vector<ErrorHandler> disconnects;
  std::vector<Accepted> accepted;
  std::vector<std::string> calls;
};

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

  std::shared_ptr<SessionRelayRecordingTunnel> relayTunnel_ = std::make_shared<SessionRelayRecordingTunnel>();
  std::shared_ptr<SessionRecordingLinks> relayLinks_ = std::make_shared<SessionRecordingLinks>();
};

inline constexpr const char* kSessionRelayCallingService = "com.vexlo.private.ferrix.pellux.audio";
inline constexpr const char* kSessionRelayStreamService = "com.vexlo.private.ferrix.tamrix.stream";
inline constexpr const char* kSessionRelayLegacyService = "com.vexlo.private.ferrix.screensharing";
inline constexpr const char* kSessionRelayPhoneVelithService = "com.vexlo.private.ferrix.phonevelith";

}  // namespace hvx::sessions::testing
