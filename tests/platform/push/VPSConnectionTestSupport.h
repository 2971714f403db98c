/*
 * Gives push connection tests two passive recorders. One observes a whole connection and appends
 * each callback's argument to a list of its own. The other gathers what a single send reports
 * through handlers that share one record. Neither takes a lock, so a test should read them on the
 * queue where the callbacks run.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/push/VPSConnection.h"

namespace hvx::test {

// Records what a push connection tells its observer; acknowledges each push at once unless told
// not to.
class RecordingConnectionObserver : public VPSConnectionObserver {
 public:
  void connectionPushTokenChanged(const std::optional<hvx::Data>& token) override { tokens.push_back(token); }
  void connectionIsConnectedChanged(bool connected) override { connections.push_back(connected); }
  void connectionReceivedPush(const VPSIncomingPush& push, std::function<void()> acknowledge) override {
    pushes.push_back(push);
    if (acknowledgePushes) {
      acknowledge();
    } else {
      // Kept so that a test can acknowledge later by calling the stored function itself; the push
      // is already in `pushes` by then.
      unacknowledged.push_back(std::move(acknowledge));
    }
  }
  void connectionReceivedOfflineMessagePending(const std::string& topic, const hvx::ValueDictionary&) override {
    pending.push_back(topic);
  }
  void connectionReceivedNoStorageResponse(const std::string& topic, const hvx::ValueDictionary&) override {
    nothingStored.push_back(topic);
  }

  bool acknowledgePushes = true;
  std::vector<std::optional<hvx::Data>> tokens;
  std::vector<bool> connections;
  std::vector<VPSIncomingPush> pushes;
  std::vector<std::function<void()>> unacknowledged;
  std::vector<std::string> pending;
  std::vector<std::string> nothingStored;
};

// What one send heard, in order.
struct RecordedSend {
  int accepted = 0;
  std::vector<std::pair<hvx::Data, int64_t>> responses;
  std::vector<VPSSendOutcome> outcomes;

  // Handlers that record into `record` (which must outlive the send) on the main queue.
  static VPSSendHandlers into(const std::shared_ptr<RecordedSend>& record) {
    // Each handler holds its own copy of the shared pointer, so the record stays alive as long as
    // one of them does.
    VPSSendHandlers handlers;
    handlers.onAccepted = [record] { ++record->accepted; };
    handlers.onResponse = [record](const hvx::Data& token, int64_t code) { record->responses.emplace_back(token, code); };
    handlers.onFinished = [record](const VPSSendOutcome& outcome) { record->outcomes.push_back(outcome); };
    return handlers;
  }
  std::optional<int64_t> errorCode() const {
    // None stands for no outcome yet, for several outcomes and for one without an error; check
    // `outcomes.size()` to tell them apart.
    return outcomes.size() == 1 && outcomes[0].error ? std::optional<int64_t>(outcomes[0].error->code()) : std::nullopt;
  }
  std::optional<int64_t> resultCode() const { return outcomes.size() == 1 ? outcomes[0].resultCode : std::nullopt; }
};

}  // namespace hvx::test
