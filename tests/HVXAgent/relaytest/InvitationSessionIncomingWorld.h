#pragma once

// A called or calling invitation session of account A1 with its neighbours for the tests of
// the incoming pushes: the registry's world, a system monitor, a recording metrics sink, a
// scripted relay link (ScriptedRelayTestLink.h), and builders of each push's arguments from one caller.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/relay/api/HVXRelayTestLink.h"
#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "platform/metrics/PXQMTRegistrationSink.h"
#include "platform/metrics/fake/RecordingPXQMTRegistrationSink.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/relaytest/RelayTestSessionsWorld.h"
#include "tests/HVXAgent/relaytest/ScriptedRelayTestLink.h"

namespace hvx::relaytest::testing {

inline const hvx::Data kIncomingOwnToken = {0x0e, 0x0e};
inline const hvx::Data kIncomingCallerToken = {0xca, 0x11};
inline const hvx::Data kIncomingOtherToken = {0xca, 0x22};
inline const std::string kIncomingCallerID = "CA11";  // a device's peer ID: its token in hex
inline const std::string kIncomingOtherDeviceID = "CA22";
inline const std::string kIncomingCallerURI = "tel:+15550109999";
inline const std::string kIncomingRemoteParty = "+15550109999";
inline const hvx::Data kIncomingConference = {0x0c, 0x0f};
inline const std::string kIncomingConferenceKey = "0C0F";
inline const std::string kIncomingMyID = "P:+15550100001";

inline hvx::Value incomingPeerEntry(const std::string& id, const hvx::Data& token,
                                    const std::string& canonical = kIncomingCallerURI) {
  return hvx::Value(hvx::ValueDictionary{
      {"id", hvx::Value(id)}, {"push-token", hvx::Value(token)}, {"canonical-id", hvx::Value(canonical)}});
}

class InvitationSessionIncomingWorld {
 public:
  InvitationSessionIncomingWorld() {
    account = world.addAccount("A1", "+15550100001");
    world.addAccount("A2", "+15550100002");
    world.ownPushToken = kIncomingOwnToken;
    world.setPreference("HVXInvitationRemoteParty", hvx::Value(kIncomingRemoteParty));
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor);
    hvx::Instances::installForTesting<PXQMTRegistrationSink>(metrics);
  }

  // The session of the conference, as an incoming initiate or the calling side would have it.
  std::shared_ptr<HVXDInvitationSession> makeSession() {
    return session = world.makeSession(kIncomingConferenceKey, "A1");
  }
  // The conference's peer list of A1, as the server named it for this side's initiate.
  void listPeers(std::initializer_list<hvx::Value> peers) {
    world.registry->peerMaps().setPeerInfoPeersConferenceID("A1", hvx::Value::Array(peers), kIncomingConferenceKey);
  }
  const hvx::Value::Array* listedPeers() const {
    const auto* map = world.registry->peerMaps().conferenceMap("A1");
    if (!map) return nullptr;
    auto found = map->find(kIncomingConferenceKey);
    return found == map->end() ? nullptr : &found->second;
  }

  HVXInvitationInitiateArguments initiate() const {
    HVXInvitationInitiateArguments a;
    a.sessionToken = hvx::Value(kIncomingConference);
    a.topic = "com.vexlo.qvt";
    a.myID = hvx::Value(kIncomingMyID);
    a.peerID = hvx::Value(kIncomingCallerID);
    a.peerDisplayID = hvx::Value(kIncomingCallerURI);
    a.peerCN = hvx::Value(kIncomingCallerID);
    a.peerPushToken = hvx::Value(kIncomingCallerToken);
    a.peerNATType = 132;
    a.peerBlob = hvx::Value(hvx::Data{0x10, 0x04, 0x03, 0x02, 0x01});
    a.peerNatIP = hvx::Value(hvx::Data{1, 2, 3, 4});
    a.clientInfo = hvx::Value(hvx::ValueDictionary{{"s", hvx::Value(hvx::Data{0x2a, 0, 0, 0})}});
    return a;
  }
  template <typename Arguments>
  Arguments from(const std::string& peerID, const std::optional<hvx::Data>& token) const {
    Arguments a;
    a.sessionToken = hvx::Value(kIncomingConference);
    a.topic = "com.vexlo.qvt";
    a.peerID = hvx::Value(peerID);
    if constexpr (requires { a.peerPushToken; }) {
      if (token) a.peerPushToken = hvx::Value(*token);
    }
    return a;
  }

  // The messages the session handed the invitation delivery, of one class.
  template <typename T>
  std::vector<std::shared_ptr<T>> sent() const {
    std::vector<std::shared_ptr<T>> found;
    for (const auto& message : world.delivery->held) {
      if (auto typed = std::dynamic_pointer_cast<T>(message)) found.push_back(typed);
    }
    return found;
  }
  size_t linesWith(const std::string& text) const {
    size_t count = 0;
    for (const hvx::LogRecord& record : world.log->records()) {
      if (record.text.find(text) != std::string::npos) ++count;
    }
    return count;
  }
  // The metrics submitted under the name.
  std::vector<std::vector<hvx::Value>> metricsNamed(const std::string& function) const {
    std::vector<std::vector<hvx::Value>> found;
    for (const auto& submission : metrics->submitted()) {
      if (submission.function == function) found.push_back(submission.arguments);
    }
    return found;
  }

  RelayTestSessionsWorld world;
  std::shared_ptr<hvx::testing::FakeAccount> account;
  std::shared_ptr<QLSystemMonitor> monitor =
      QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
  std::shared_ptr<platform::RecordingPXQMTRegistrationSink> metrics =
      std::make_shared<platform::RecordingPXQMTRegistrationSink>();
  std::shared_ptr<HVXDInvitationSession> session;
};

}  // namespace hvx::relaytest::testing
