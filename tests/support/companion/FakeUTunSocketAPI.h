#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/value/ValueDictionary.h"
#include "tests/HVXAgent/tunnel/fakes/QuietUTunController.h"

namespace hvx::test {

// The tunnel controller's socket API for companion-connection tests: each open is answered, on
// the queue it names, with one end of a socketpair(AF_UNIX, SOCK_STREAM) and the scripted
// version, flag word, instance ID and service version; an open can be made to fail; close,
// suspend and resume are recorded by stream name. With `joinBackToBack` set, two opens of one
// stream name get the two ends of one socket pair, so two connections talk to each other.
// Descriptors handed out belong to their receivers; the other ends are closed with the fake.
class FakeUTunSocketAPI : public hvx::tunnel::testing::QuietUTunController {
 public:
  struct Script {
    std::optional<std::string> controlChannelVersion = "2";
    uint64_t flags = 0;
    std::optional<UUIDBytes> instanceID = UUIDBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint16_t serviceMinCompatibilityVersion = 1;
  };
  struct Call {
    std::string kind;  // "open", "close", "suspend" or "resume"
    std::string streamName;
    hvx::ValueDictionary options;
  };

  ~FakeUTunSocketAPI() override;

  void setScript(const Script& script);
  // The next `count` opens answer socket -1 and error 5201.
  void failNextOpens(int count);
  void setJoinBackToBack(bool join);

  std::vector<Call> calls() const;
  int count(const std::string& kind) const;
  // The test's end of the latest socket handed out (not joined), or -1.
  int lastPeerSocket() const;

  void reloadSettings() override {}
  void cleanupSocketsForClient(const std::string&) override {}
  void stopGlobalLink(const std::string&) override {}
  void startGlobalLinkForDefaultPairedDevice() override {}
  void openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options, platform::Queue queue,
                                                   OpenSocketCompletion completion) override;
  void closeSocketWithOptions(const hvx::ValueDictionary& options) override;
  void suspendSocketWithOptions(const hvx::ValueDictionary& options) override;
  void resumeSocketWithOptions(const hvx::ValueDictionary& options) override;

 private:
  void record(const char* kind, const hvx::ValueDictionary& options);

  mutable std::mutex mutex_;
  Script script_;
  int failures_ = 0;
  bool join_ = false;
  std::vector<Call> calls_;
  std::vector<int> keptEnds_;
  std::map<std::string, int> waitingEnds_;  // stream name → end for the second open
  int lastPeerSocket_ = -1;
};

}  // namespace hvx::test
