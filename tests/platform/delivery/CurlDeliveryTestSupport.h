/*
 * Lets a delivery test script a request through plain fields and record how its completion ran. A
 * test fills in a ScriptedMessage, hands it to recordCompletion with an Outcome, and sends it; the
 * completion then writes what it saw into that Outcome. The Outcome and the sending flag are held
 * by reference, so both must outlive the completion.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/messages/PXHVXMessage.h"
#include "platform/runtime/Queue.h"

namespace hvxtest {

// A signed directory request whose bag key, body, headers, query and retry wishes a test sets.
class ScriptedMessage : public PXHVXMessage {
 public:
  std::shared_ptr<HVXBaseMessage> copy() const override { return std::make_shared<ScriptedMessage>(*this); }
  std::string_view className() const override { return "ScriptedMessage"; }

  std::optional<std::string> bagKey() const override { return key; }
  std::optional<hvx::ValueDictionary> messageBody() const override { return body; }
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override { return headers; }
  std::optional<HVXQueryStringParameters> additionalQueryStringParameters() const override { return query; }
  bool wantsCompressedBody() const override { return compressed; }
  // Derived from the count, so a test sets one field and the two answers cannot disagree: 0 means
  // no extra retry, 2 means the wish is on.
  bool wantsExtraTimeoutRetry() const override { return timeoutRetries > 0; }
  int64_t maxTimeoutRetries() const override { return timeoutRetries; }
  bool wantsManagedRetries() const override { return managedRetries; }
  void handleResponseDictionary(const hvx::ValueDictionary& response) override {
    PXHVXMessage::handleResponseDictionary(response);
    handled = response;
  }

  std::optional<std::string> key = std::string("id-register");
  std::optional<hvx::ValueDictionary> body = hvx::ValueDictionary{{"services", hvx::Value(hvx::Value::Array{})}};
  std::optional<HVXHTTPHeaders> headers;
  std::optional<HVXQueryStringParameters> query;
  bool compressed = true;
  int64_t timeoutRetries = 0;
  bool managedRetries = false;
  std::optional<hvx::ValueDictionary> handled;
};

// What one message's completion saw.
struct Outcome {
  int calls = 0;
  // Starts true and is only cleared, so it means something only once calls is above zero.
  bool onMainQueue = true;
  bool insideSend = false;
  bool responseHandledFirst = false;
  std::optional<HVXError> error;
  // Starts at a value the tests do not expect, so a 0 found here was written by a completion.
  int64_t resultCode = -12345;
  std::optional<hvx::ValueDictionary> response;
};

// Sets `message`'s completion to record into `outcome`; `sending` is true while sendMessage runs.
inline void recordCompletion(const std::shared_ptr<ScriptedMessage>& message, Outcome& outcome, const bool& sending) {
  // The message holds this block, so capturing it strongly would make it keep itself alive.
  std::weak_ptr<ScriptedMessage> weak = message;
  message->setCompletionBlock([&outcome, &sending, weak](const std::shared_ptr<HVXBaseMessage>&,
                                                          const std::optional<HVXError>& error, int64_t resultCode,
                                                          const std::optional<hvx::ValueDictionary>& response) {
    ++outcome.calls;
    if (!platform::Queue::main().isCurrent()) outcome.onMainQueue = false;
    if (sending) outcome.insideSend = true;
    std::shared_ptr<ScriptedMessage> strong = weak.lock();
    // True only if the message is still alive and was already handed a dictionary equal to this
    // response; false when there is no response.
    outcome.responseHandledFirst = strong && response && strong->handled == response;
    outcome.error = error;
    outcome.resultCode = resultCode;
    outcome.response = response;
  });
}

}  // namespace hvxtest
