#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/delivery/PXMessageDelivery.h"
#include "platform/messages/HVXMessage.h"

class VPSConnection;
struct VPSSendOutcome;

namespace platform {
class Timer;
}

namespace hvx::delivery {

// The push-channel delivery (PXMessageDelivery::VPNSMessageDeliveryClass) of the running daemon:
// each HVXMessage, and each other message that wantsBinaryPush (a web-tunnel request), goes to
// the push connection as one send of its body under its topic and command (the body's
// HVXCommandKey when the class names none), with its push-form headers, on the connection-level
// send contract of VPSConnection. Formats, codes and figures: docs/formats.md, "Push delivery".
//
// - At most maxConcurrentMessages sends are with the connection at once; the rest wait in the
//   order they were sent.
// - The server's acceptance calls the message's delivery-acknowledgement block, once.
// - Each per-token answer goes to noteResponseForTokenWithResponseAndError while the message
//   expectingMoreResponses.
// - The completion runs exactly once, on the main queue, never inside sendMessage: with the
//   server's result code and no error (and the server's own answer, read first by
//   handleResponseDictionary, when the result carries one), or with an error and kVPNSMessageDeliveryNoResultCode
//   (no connection, a lost connection, the message's timeout passed, invalidation). Before an
//   error completion, or a result that left targets unanswered, a message still expecting
//   answers hears a last answer without a token, so every target still waiting completes too.
//
// Every operation runs on the main queue.
class PushMessageDelivery : public PXMessageDelivery, public std::enable_shared_from_this<PushMessageDelivery> {
 public:
  // The connection to send on, asked when a send starts; null: sends fail as not connected.
  using ConnectionSource = std::function<std::shared_ptr<VPSConnection>()>;

  static std::shared_ptr<PushMessageDelivery> create(ConnectionSource connection);
  explicit PushMessageDelivery(ConnectionSource connection);  // use create()
  // Completes what is outstanding with PXMessageDeliveryErrorInvalidated.
  ~PushMessageDelivery() override;

  // A message that is neither an HVXMessage nor wantsBinaryPush completes with
  // PXMessageDeliveryErrorUnsendableRequest.
  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override;
  // Every outstanding message completes with PXMessageDeliveryErrorInvalidated; its send is
  // cancelled. The delivery stays usable.
  void invalidate() override;
  // The oldest message with the connection, or null.
  std::shared_ptr<HVXBaseMessage> currentMessage() const override;
  // The messages with the connection and waiting, in the order they were sent.
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override;
  // The messages waiting for their turn with the connection.
  std::vector<std::shared_ptr<HVXBaseMessage>> unsentMessages() const override;
  // The connection's figures from the server's welcome (its defaults before one, or without a
  // connection).
  int64_t maxMessageSize() const override;
  int64_t maxLargeMessageSize() const override;

  // Messages with the connection now.
  size_t inFlightCount() const;

 private:
  struct Outstanding {
    uint64_t id = 0;
    std::shared_ptr<HVXBaseMessage> message;
    std::shared_ptr<HVXMessage> pushMessage;  // the same, when it is a push message
    bool started = false;
    bool acknowledged = false;
    std::shared_ptr<VPSConnection> connection;
    uint64_t sendID = 0;  // the connection's, once started
    std::shared_ptr<platform::Timer> timeout;
  };

  void pump();
  // Hands one waiting message to the connection; the error that ends it instead.
  std::optional<HVXError> start(Outstanding& entry);
  void accepted(uint64_t id);
  void responded(uint64_t id, const hvx::Data& token, int64_t code);
  void finished(uint64_t id, const VPSSendOutcome& outcome);
  void timedOut(uint64_t id);
  // Forgets the message and completes it (and every target it still waits for).
  void complete(uint64_t id, std::optional<HVXError> error, int64_t resultCode,
                std::optional<hvx::ValueDictionary> response = std::nullopt);
  void completeEntry(Outstanding entry, std::optional<HVXError> error, int64_t resultCode,
                     std::optional<hvx::ValueDictionary> response);
  Outstanding* find(uint64_t id);
  std::shared_ptr<VPSConnection> currentConnection() const;

  ConnectionSource connection_;
  std::deque<Outstanding> outstanding_;
  uint64_t nextID_ = 1;
  bool pumping_ = false;
};

}  // namespace hvx::delivery
