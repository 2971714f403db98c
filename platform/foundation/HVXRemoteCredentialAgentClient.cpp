/*
 * Sends requests to the credentials agent and reports to the caller whether each succeeded. The
 * two send methods build a request dictionary and pass it to attempt, which runs it through the
 * exchange function, reads the success flag from the reply and either completes or schedules
 * another try. The default exchange opens a new connection for each try, in an object kept alive
 * by its own pending callbacks. Completions are moved along this chain from try to try, so one
 * completion serves the whole series.
 */
#include "platform/foundation/HVXRemoteCredentialAgentClient.h"

#include <algorithm>
#include <utility>

#include "platform/client/ServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXRemoteCredentialLocalKeys.h"
#include "platform/ipc/QLBraskDictionary.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr int64_t kRemoteCredentialClientAccountSyncCommand = 15;
constexpr int64_t kRemoteCredentialClientDeviceInfoCommand = 11;
constexpr double kRemoteCredentialClientLongestRetrySeconds = 60;

// One exchange over the port: holds the connection until the reply (or the end) has come, then
// lets it go from the main queue, outside the connection's own callback.
class RemoteCredentialPortExchange : public std::enable_shared_from_this<RemoteCredentialPortExchange> {
 public:
  explicit RemoteCredentialPortExchange(HVXRemoteCredentialAgentClient::ReplyDone done) : done_(std::move(done)) {}

  void start(hvx::ValueDictionary request) {
    // The exchange owns the connection, so a strong reference in the connection's end handler
    // would form a cycle and neither would be freed.
    std::weak_ptr<RemoteCredentialPortExchange> weak = weak_from_this();
    std::string error;
    connection_ = hvx::client::ServiceConnection::connect(
        kHVXRemoteCredentialDaemonAuthGrantPortName, platform::Queue::main(), [](platform::IpcMessage&) {},
        [weak](const std::string& reason) {
          if (std::shared_ptr<RemoteCredentialPortExchange> self = weak.lock()) self->finish(std::nullopt, reason);
        },
        &error);
    if (!connection_) {
      // Posting the failure keeps `done` from running inside start, before the caller has
      // returned. The captured reference keeps the exchange alive until then.
      std::shared_ptr<RemoteCredentialPortExchange> self = shared_from_this();
      platform::Queue::main().async([self, error] { self->finish(std::nullopt, error); });
      return;
    }
    // The reply handler holds this strong reference, which keeps the exchange and its connection
    // alive while the answer is pending; the creating function drops its own on return.
    std::shared_ptr<RemoteCredentialPortExchange> self = shared_from_this();
    const bool sent = connection_->sendWithReply(platform::IpcMessage(std::move(request)), [self](platform::IpcReply& reply) {
      if (reply.message) {
        self->finish(reply.message->body(), "");
      } else {
        self->finish(std::nullopt, reply.error);
      }
    });
    if (!sent) platform::Queue::main().async([self] { self->finish(std::nullopt, "the request could not be sent"); });
  }

 private:
  // A reply, the end of the connection and a failed send can each lead here. The first call takes
  // the completion out of done_, and later ones find it empty and return, so `done` runs once.
  void finish(std::optional<hvx::ValueDictionary> reply, const std::string& reason) {
    HVXRemoteCredentialAgentClient::ReplyDone done = std::move(done_);
    done_ = nullptr;
    if (!done) return;
    if (!reply) QLWarn("The credentials agent did not answer: %@", reason);
    // The connection goes after its callback has returned.
    std::shared_ptr<hvx::client::ServiceConnection> connection(std::move(connection_));
    // The empty block matters only for its capture: it holds the last reference once finish has
    // returned, so the connection is destroyed when the queue drops the block.
    platform::Queue::main().async([connection] {});
    done(std::move(reply));
  }

  HVXRemoteCredentialAgentClient::ReplyDone done_;
  std::unique_ptr<hvx::client::ServiceConnection> connection_;
};

// No reply at all counts the same as a reply without success, so attempt retries both alike.
bool remoteCredentialReplySucceeded(const std::optional<hvx::ValueDictionary>& reply) {
  return reply && QLGetBraskBoolFromDictionary(*reply, kHVXRemoteCredentialReplySuccess);
}

}  // namespace

void HVXRemoteCredentialAgentPortExchange(hvx::ValueDictionary request, HVXRemoteCredentialAgentClient::ReplyDone done) {
  auto exchange = std::make_shared<RemoteCredentialPortExchange>(std::move(done));
  exchange->start(std::move(request));
}

std::shared_ptr<HVXRemoteCredentialAgentClient> HVXRemoteCredentialAgentClient::create(Exchange exchange) {
  // attempt calls exchange_ without checking it, so an empty function has to be replaced here; the
  // constructor stores what it is given.
  if (!exchange) exchange = HVXRemoteCredentialAgentPortExchange;
  return std::make_shared<HVXRemoteCredentialAgentClient>(std::move(exchange));
}

HVXRemoteCredentialAgentClient::HVXRemoteCredentialAgentClient(Exchange exchange) : exchange_(std::move(exchange)) {}

std::optional<hvx::ValueDictionary> HVXRemoteCredentialAgentClient::accountSyncRequest(
    const hvx::ValueDictionary& message) {
  std::optional<hvx::Data> archived = QJEncodeDictionary(message);
  // The limit applies to the encoded size, not the dictionary: 1048576 bytes still pass, one more
  // gives none.
  if (!archived || archived->size() > kHVXRemoteCredentialMaxArchivedMessage) return std::nullopt;
  return hvx::ValueDictionary{{std::string(kHVXRemoteCredentialLocalCommand), hvx::Value(kRemoteCredentialClientAccountSyncCommand)},
                              {std::string(kHVXRemoteCredentialLocalMessage), hvx::Value(std::move(*archived))}};
}

hvx::ValueDictionary HVXRemoteCredentialAgentClient::deviceInfoRequest() {
  return {{std::string(kHVXRemoteCredentialLocalCommand), hvx::Value(kRemoteCredentialClientDeviceInfoCommand)}};
}

void HVXRemoteCredentialAgentClient::sendAccountSyncMessageMessageIDCompletionBlock(const hvx::ValueDictionary& message,
                                                                                   const std::string& messageID,
                                                                                   SendCompletion completion) {
  std::optional<hvx::ValueDictionary> request = accountSyncRequest(message);
  if (!request) {
    QLWarn("Account sync message %@ cannot be archived; not sent", messageID);
    // Encoding the same message again would fail the same way, so this case skips attempt and its
    // retries. The completion is posted, so it does not run inside this call.
    auto failed = std::make_shared<SendCompletion>(std::move(completion));
    platform::Queue::main().async([failed, messageID] {
      if (*failed) (*failed)(false, messageID);
    });
    return;
  }
  // The retry setting is read once here and travels with the request; a later setWantsRetries does
  // not change a series already under way.
  attempt(std::move(*request), 1, wantsRetries(),
          [completion = std::move(completion), messageID](bool success) mutable {
            if (completion) completion(success, messageID);
          });
}

void HVXRemoteCredentialAgentClient::sendHVXLocalDeviceInfoRequestWithCompletionBlock(RequestCompletion completion) {
  attempt(deviceInfoRequest(), 1, wantsRetries(), [completion = std::move(completion)](bool success) mutable {
    if (completion) completion(success);
  });
}

void HVXRemoteCredentialAgentClient::attempt(hvx::ValueDictionary request, int attemptNumber, bool retries,
                                             hvx::UniqueFunction<void(bool success)> done) {
  // Needs a client owned by a shared_ptr, as create returns, or shared_from_this throws. The
  // captured reference keeps the client alive through the exchange and the waits between tries.
  std::shared_ptr<HVXRemoteCredentialAgentClient> self = shared_from_this();
  // The exchange consumes the request, so a copy is set aside for a possible next try.
  hvx::ValueDictionary again = request;
  exchange_(std::move(request), [self, again = std::move(again), attemptNumber, retries,
                                 done = std::move(done)](std::optional<hvx::ValueDictionary> reply) mutable {
    const bool success = remoteCredentialReplySucceeded(reply);
    if (success || !retries || attemptNumber >= kMaxAttempts) {
      done(success);
      return;
    }
    double delay = kFirstRetrySeconds;
    // Doubles once for each earlier try: the waits after tries 1 to 4 are 2, 4, 8 and 16 seconds.
    // Try 5 is the last, so the 60-second cap is not reached with these constants.
    for (int i = 1; i < attemptNumber; ++i) delay *= 2;
    delay = std::min(delay, kRemoteCredentialClientLongestRetrySeconds);
    QLLog("Remote credential request not answered with success; trying again in %@ s (attempt %d of %d)",
          std::to_string(static_cast<int64_t>(delay)), static_cast<int64_t>(attemptNumber + 1),
          static_cast<int64_t>(kMaxAttempts));
    platform::Queue::main().after(delay, [self, next = std::move(again), pending = std::move(done), attemptNumber]() mutable {
      // Passing true is right because this branch is reached only when retries were wanted.
      self->attempt(std::move(next), attemptNumber + 1, true, std::move(pending));
    });
  });
}
