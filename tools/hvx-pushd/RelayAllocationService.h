#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/hvx-pushd/PushServer.h"
#include "tools/hvx-pushd/RelayAllocationRequest.h"
#include "tools/hvx-pushd/ServerCommandService.h"

namespace hvx::pushd {

// The relay service (docs/formats.md, "Relay service"): takes allocation requests (command 200
// on the relay topic), makes one relay session per recipient at the hvx-relayd whose state
// directory it was given, and pushes the requester one response per recipient and each
// recipient its own. Failures reach the requester as status pushes (command 255). Runs on the
// push server's queue; the relay server's admin requests are made off it.
class RelayAllocationService : public ServerCommandService, public std::enable_shared_from_this<RelayAllocationService> {
 public:
  static constexpr const char* kTopic = "com.vexlo.hvx.trexa";
  static constexpr int64_t kAllocateCommand = 200;
  static constexpr int64_t kStatusCommand = 255;
  static constexpr int64_t kLifetimeMilliseconds = 600000;  // the relay's allocation lifetime

  explicit RelayAllocationService(std::filesystem::path relayState) : relayState_(std::move(relayState)) {}

  bool takes(const std::string& topic, int64_t command) const override {
    return topic == kTopic && command == kAllocateCommand;
  }
  void handle(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send) override;

 private:
  // One relay session as hvx-relayd made it, with the address its clients bind at.
  struct MadeSession {
    hvx::Data recipient;
    hvx::Data sessionID;  // 16 bytes
    hvx::Data token;
    hvx::Data key;
    hvx::Data address;  // 4 bytes, network order
    int64_t port = 0;
  };
  struct Allocation {
    hvx::Data key;
    int64_t expiresAt = 0;  // ms since 1970
  };

  // 0 when the existing allocation's proof holds, else the status to refuse with.
  int64_t checkExisting(const RelayAllocationRequest::Existing& existing, int64_t now) const;
  // Makes the sessions at hvx-relayd (blocking); none with a reason when it cannot be reached.
  std::optional<std::vector<MadeSession>> makeSessions(const std::vector<hvx::Data>& recipients,
                                                       std::string* error) const;
  void answer(PushServer& server, const hvx::Data& sender, const RelayAllocationRequest& request,
              const std::vector<MadeSession>& sessions);
  void pushStatus(PushServer& server, const hvx::Data& sender, int64_t status,
                  const std::optional<hvx::Data>& recipient) const;
  void pushTo(PushServer& server, const hvx::Data& token, const hvx::ValueDictionary& message, int copies) const;

  const std::filesystem::path relayState_;
  std::map<hvx::Data, Allocation, TokenOrder> allocations_;  // by relay session token
};

}  // namespace hvx::pushd
