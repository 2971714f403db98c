#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/foundation/HVXRemoteCredential.h"
#include "platform/value/ValueDictionary.h"

// The remote-credential facility of a local client (halvixd): each request is one local request
// to the credentials agent's port (an account-sync message as command 15, the device-info
// request as command 11), answered by the agent's one reply; the completion runs exactly once,
// on the main queue, with whether the reply says "success". With retries wanted, a request that
// did not succeed is sent again after kFirstRetrySeconds, doubling, at most kMaxAttempts times in
// all. Main queue.
class HVXRemoteCredentialAgentClient final : public ::HVXRemoteCredential,
                                            public std::enable_shared_from_this<HVXRemoteCredentialAgentClient> {
 public:
  static constexpr int kMaxAttempts = 5;
  static constexpr double kFirstRetrySeconds = 2;

  // One exchange with the agent: `done` runs once on the main queue with the reply's body, or
  // none when the agent cannot be reached or the connection ends before it answers.
  using ReplyDone = hvx::UniqueFunction<void(std::optional<hvx::ValueDictionary> reply)>;
  using Exchange = std::function<void(hvx::ValueDictionary request, ReplyDone done)>;

  // `exchange` empty: the agent's port of the current root.
  static std::shared_ptr<HVXRemoteCredentialAgentClient> create(Exchange exchange = {});

  void sendAccountSyncMessageMessageIDCompletionBlock(const hvx::ValueDictionary& message, const std::string& messageID,
                                                      SendCompletion completion) override;
  void sendHVXLocalDeviceInfoRequestWithCompletionBlock(RequestCompletion completion) override;

  // The local request of each (for the agent's tests and fuzzing alike).
  static std::optional<hvx::ValueDictionary> accountSyncRequest(const hvx::ValueDictionary& message);
  static hvx::ValueDictionary deviceInfoRequest();

  explicit HVXRemoteCredentialAgentClient(Exchange exchange);

 private:
  void attempt(hvx::ValueDictionary request, int attemptNumber, bool retries,
               hvx::UniqueFunction<void(bool success)> done);

  const Exchange exchange_;
};

// The exchange over the agent's port: a connection per request, closed after the reply.
void HVXRemoteCredentialAgentPortExchange(hvx::ValueDictionary request, HVXRemoteCredentialAgentClient::ReplyDone done);
