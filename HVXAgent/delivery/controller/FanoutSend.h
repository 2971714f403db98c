#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/delivery/controller/DeliveryTokenSelection.h"
#include "HVXAgent/delivery/controller/QueuedSend.h"
#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"

namespace hvx::delivery {

class HVXDeliveryController;

// One queued send handled against the URIs it is for: its destination tokens are picked, the
// payload is encrypted once per picked token (priority 300) and the entries are packed into
// numbered fan-out chunks of at most M payload bytes, the last marked final; a payload of M or
// more travels as an uploaded attachment. Every picked destination ends exactly once (packed
// and answered, sent as an attachment, or failed encryption) and counts once towards the final
// chunk; the send's completion gets one final report (last call YES) with the first error,
// possibly preceded by one report with last call NO when every destination was acknowledged
// before the last result (that report waits behind the main queue's pending work, so that a
// last result that came with the acknowledgements leaves the final report alone). The
// callbacks in flight keep the send alive. Main queue.
class FanoutSend : public std::enable_shared_from_this<FanoutSend> {
 public:
  static void run(const std::shared_ptr<HVXDeliveryController>& controller, std::shared_ptr<QueuedSend> record,
                  std::vector<std::string> uris, std::string service);

  FanoutSend(const std::shared_ptr<HVXDeliveryController>& controller, std::shared_ptr<QueuedSend> record,
             std::vector<std::string> uris, std::string service);  // use run()

 private:
  struct Destination {
    PickedDestination picked;
    std::string guid;
    HVXMessageDeliveryAcknowledgementBlock peerAck;
    bool acknowledged = false;
    bool completed = false;
  };
  using DestinationPtr = std::shared_ptr<Destination>;

  void start();
  void handlePicked(const PickedDestination& picked);
  // The destination ends without a send: `code` and `error` count for the final report.
  void failDestination(const DestinationPtr& destination, int64_t code, HVXError error);
  void encryptionFinished(const DestinationPtr& destination, int64_t type, bool success,
                          const std::optional<hvx::Data>& encrypted, int64_t errorCode);
  void sendAsAttachment(const DestinationPtr& destination, hvx::Data encrypted);
  void pack(const DestinationPtr& destination, std::optional<hvx::Data> data, int64_t type);
  void countProcessed();
  void sendChunk(bool final);
  void chunkAcknowledged(const std::shared_ptr<HVXMessage>& message);
  void chunkCompleted(const std::weak_ptr<HVXPeerAggregateMessage>& chunk, int64_t code,
                      const std::optional<HVXError>& error);
  void destinationAcknowledged(const DestinationPtr& destination, const std::shared_ptr<HVXMessage>& message);
  void destinationCompleted(const DestinationPtr& destination, int64_t code, const std::optional<HVXError>& error);
  void noteResult(int64_t code, const std::optional<HVXError>& error);
  int64_t resultCode() const;
  void allSent();
  void allAcknowledged();
  std::shared_ptr<::HVXDeliveryController> controllerForCallbacks() const;
  std::shared_ptr<HVXPeerAggregateMessage> newChunk() const;

  std::weak_ptr<HVXDeliveryController> controller_;
  std::shared_ptr<QueuedSend> record_;
  std::shared_ptr<HVXPeerMessage> message_;
  std::vector<std::string> uris_;
  std::string service_;
  std::string messageID_;
  int64_t maxPayload_ = 0;
  hvx::ValueDictionary additional_;
  bool payloadMoved_ = false;
  std::optional<int64_t> command_;
  std::optional<hvx::Data> dataToEncrypt_;
  std::optional<std::string> encryptionType_;

  std::set<std::string> pendingSend_;
  std::set<std::string> pendingAck_;
  bool success_ = true;
  std::optional<HVXError> firstError_;
  bool sendingFinished_ = false;
  size_t processed_ = 0;
  size_t total_ = 0;
  bool sent_ = false;
  std::shared_ptr<HVXPeerAggregateMessage> chunk_;
  std::set<std::string> fakeReportedURIs_;
};

}  // namespace hvx::delivery
