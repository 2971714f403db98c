#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/hvx-pushd/PushServer.h"
#include "tools/hvx-pushd/ServerCommandService.h"

namespace hvx::pushd {

// The invitation service (docs/formats.md, "Invitation service"): takes the invitation
// protocol's sends (commands 1 to 8 on the three invitation topics). An initiate is answered with
// a new 16-byte session token (or the one it carries) and the canonicalized peers of its "raw-id"
// URIs, resolved on the topic's service at the hvx-directoryd whose state directory it was
// given, and pushed to each of those devices; every other command is pushed to the peer token
// it names. Runs on the push server's queue; the directory's admin requests are made there.
class InvitationService : public ServerCommandService {
 public:
  static constexpr const char* kTopics[] = {"com.vexlo.qvt", "com.vexlo.private.kq",
                                            "com.vexlo.private.ferrix.invitation.screensharing"};

  explicit InvitationService(std::filesystem::path directoryState) : directoryState_(std::move(directoryState)) {}

  bool takes(const std::string& topic, int64_t command) const override;
  Answer resultFor(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send) override;
  void handle(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send) override;

 private:
  struct Recipient {
    hvx::Data token;
    hvx::ValueDictionary push;
  };
  // The devices of the service registered under the URI, with the user ID that holds it.
  struct Device {
    hvx::Data token;
    std::string userID;
    std::string uri;
  };
  std::vector<Device> devicesFor(const std::string& service, const std::string& uri, std::string* error) const;

  const std::filesystem::path directoryState_;
  // What an answered send still has to push, by send ID.
  std::map<uint64_t, std::vector<Recipient>> pending_;
};

// The push a recipient gets for a send: the body's keys with the command, the service's own
// addressing ("peers", "target-id", "target-token", "peer-media", "region") left out.
hvx::ValueDictionary invitationServiceForwardedPush(const hvx::ValueDictionary& body, int64_t command);

}  // namespace hvx::pushd
