/*
 * Stands in for the tunnel controller by recording each call and answering opens with ends of
 * local socket pairs. An open is recorded, given a socket or a failure under mutex_, and then
 * completed asynchronously on the caller's queue. The script, the failure count and the join mode
 * are shared state that a test sets beforehand, and they take effect when an open is made, not
 * when its completion runs.
 */
#include "tests/support/companion/FakeUTunSocketAPI.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/foundation/HVXOpenSocketOptions.h"

namespace hvx::test {

namespace {
// Gives empty text when the name is missing or not a string, so in join mode such opens all pair
// up with one another.
std::string fakeUTunSocketStreamName(const hvx::ValueDictionary& options) {
  const hvx::Value* name = options.find(HVXOpenSocketOptionStreamNameKey);
  const std::string* text = name ? name->stringValue() : nullptr;
  return text ? *text : std::string();
}
}  // namespace

// Closes the ends still held here, including those waiting for a second open that never came; a
// test must not close lastPeerSocket() itself.
FakeUTunSocketAPI::~FakeUTunSocketAPI() {
  for (int fd : keptEnds_) ::close(fd);
  for (const auto& [name, fd] : waitingEnds_) ::close(fd);
}

void FakeUTunSocketAPI::setScript(const Script& script) {
  std::lock_guard lock(mutex_);
  script_ = script;
}

void FakeUTunSocketAPI::failNextOpens(int count) {
  std::lock_guard lock(mutex_);
  // Replaces what is left of an earlier count rather than adding to it.
  failures_ = count;
}

void FakeUTunSocketAPI::setJoinBackToBack(bool join) {
  std::lock_guard lock(mutex_);
  join_ = join;
}

std::vector<FakeUTunSocketAPI::Call> FakeUTunSocketAPI::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeUTunSocketAPI::count(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& call : calls_) n += call.kind == kind;
  return n;
}

int FakeUTunSocketAPI::lastPeerSocket() const {
  std::lock_guard lock(mutex_);
  return lastPeerSocket_;
}

void FakeUTunSocketAPI::record(const char* kind, const hvx::ValueDictionary& options) {
  // Takes the mutex itself, which is not recursive, so callers must not already hold it.
  std::lock_guard lock(mutex_);
  calls_.push_back({kind, fakeUTunSocketStreamName(options), options});
}

void FakeUTunSocketAPI::openSocketWithOptionsQueueCompletionHandler(const hvx::ValueDictionary& options,
                                                                    platform::Queue queue,
                                                                    OpenSocketCompletion completion) {
  record("open", options);
  int socket = -1;
  Script script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
    const std::string name = fakeUTunSocketStreamName(options);
    // A scripted failure goes first, even in join mode, and leaves a waiting end in place for a
    // later open.
    if (failures_ > 0) {
      --failures_;
    } else if (auto waiting = waitingEnds_.find(name); join_ && waiting != waitingEnds_.end()) {
      // With joining on, the first open of a name gets one end and parks the other; the second
      // takes the parked end, and a third starts a new pair.
      socket = waiting->second;
      waitingEnds_.erase(waiting);
    } else {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
        socket = fds[0];
        if (join_) {
          // No parked descriptor is overwritten here: had one existed under this name, the branch
          // above would have taken it.
          waitingEnds_[name] = fds[1];
        } else {
          keptEnds_.push_back(fds[1]);
          lastPeerSocket_ = fds[1];
        }
      }
    }
  }
  std::optional<HVXError> error;
  if (socket < 0) error = HVXError("HVXUTunController", 5201);
  // Posted after the lock is released, with the script copied, so the completion can call back
  // into the fake and later setScript calls do not alter this answer.
  queue.async([completion = std::move(completion), script, socket, error]() mutable {
    completion(script.controlChannelVersion, script.flags, script.instanceID, script.serviceMinCompatibilityVersion,
               socket, error);
  });
}

void FakeUTunSocketAPI::closeSocketWithOptions(const hvx::ValueDictionary& options) { record("close", options); }
void FakeUTunSocketAPI::suspendSocketWithOptions(const hvx::ValueDictionary& options) { record("suspend", options); }
void FakeUTunSocketAPI::resumeSocketWithOptions(const hvx::ValueDictionary& options) { record("resume", options); }

}  // namespace hvx::test
