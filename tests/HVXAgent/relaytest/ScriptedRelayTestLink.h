#pragma once

// A relay link for the invitation sessions' tests: it records what the session hands it (the
// participants and call IDs of invite-data requests, the conference ID, relay parameters and
// updates, stops) and keeps the handlers so that the test answers when it says so.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relay/api/HVXRelayTestLink.h"
#include "platform/value/ValueDictionary.h"
#include "tests/HVXAgent/links/fakes/QuietLink.h"

namespace hvx::relaytest::testing {

class ScriptedRelayTestLink final : public hvx::links::testing::QuietLink, public HVXRelayTestLink {
 public:
  std::string linkTypeString() const override { return "scripted"; }

  bool requestInviteData(const std::string& participantID, uint32_t callID, Callback handler) override {
    participants.push_back(participantID);
    callIDs.push_back(callID);
    inviteHandler = std::move(handler);
    return true;
  }
  void setConferenceID(std::optional<std::string> id) override { conferenceID = std::move(id); }
  bool processRelayParameters(const hvx::ValueDictionary& parameters, Callback handler) override {
    relayParameters.push_back(parameters);
    relayHandler = std::move(handler);
    return true;
  }
  bool processRelayUpdateWithDictionary(const std::optional<hvx::ValueDictionary>& update) override {
    updates.push_back(update.value_or(hvx::ValueDictionary{}));
    return true;
  }
  void stopLink() override { ++stops; }

  std::vector<std::string> participants;
  std::vector<uint32_t> callIDs;
  Callback inviteHandler, relayHandler;
  std::optional<std::string> conferenceID;
  std::vector<hvx::ValueDictionary> relayParameters, updates;
  int stops = 0;
};

}  // namespace hvx::relaytest::testing
