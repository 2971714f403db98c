#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/push/PushFrames.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::pushd {

class PushServer;

// A service of the server's own, reached by sends on its topic with its command whatever their
// bodies hold: the server asks each service before it routes a send by "t" or "dtl" (a relay
// allocation request carries "dtl" but is never fanned out). Runs on the server's queue.
class ServerCommandService {
 public:
  virtual ~ServerCommandService() = default;
  virtual bool takes(const std::string& topic, int64_t command) const = 0;
  // The send's result: its code (0 unless a service says otherwise) and the service's own answer
  // under "response"; asked after "accepted", before handle.
  struct Answer {
    int64_t code = 0;
    std::optional<hvx::ValueDictionary> response;
  };
  virtual Answer resultFor(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send) {
    (void)server, (void)sender, (void)send;
    return {};
  }
  // Gives the send's result to `reply`, on the server's queue; the server then sends it and
  // calls handle. By default at once from resultFor; a service whose answer needs another
  // server's admin interface (a blocking request) asks it off the server's queue first.
  using Reply = std::function<void(Answer)>;
  virtual void resultLater(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send,
                           Reply reply) {
    reply(resultFor(server, sender, send));
  }
  // Called after the server answered the send "accepted" (unless scripted otherwise) and
  // result 0; the service answers with pushes of its own (PushServer::injectPush).
  virtual void handle(PushServer& server, const hvx::Data& sender, const platform::PushSendFrame& send) = 0;
};

}  // namespace hvx::pushd
