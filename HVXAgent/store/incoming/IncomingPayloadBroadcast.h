#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;
class QLMessageContext;

namespace hvx::store {

class StoredCopyOffers;

// One decoded payload of a server message on its way to the clients.
struct IncomingPayloadHandOver {
  std::optional<hvx::Value> payload;  // dictionary, data, protocol-buffer dictionary or a bulked entry
  std::optional<std::string> messageGuid;
  std::optional<std::string> peerResponseIdentifier;
  std::optional<hvx::Value> expectsPeerResponse;
  std::optional<hvx::Value> wantsAppAck;
  std::optional<std::string> storageGuid;
  std::optional<int64_t> commandAsReceived;
  std::optional<std::string> toIdentifier;
  std::optional<hvx::Data> senderToken;
  std::optional<std::string> fromID;
  std::string topic;
  std::optional<int64_t> effectiveCommand;
  hvx::ValueDictionary topLevel;
  std::shared_ptr<HVXDService> service;
  std::optional<hvx::Value> accessoryReport;  // "hI"
  std::shared_ptr<QLMessageContext> messageContext;
  // Told of the stored copy once its event reached the clients; may be null.
  std::shared_ptr<StoredCopyOffers> copyOffers;
};

// The context dictionary of the payload's event (only the values present).
hvx::ValueDictionary broadcastContextFor(const IncomingPayloadHandOver& handOver);

// Turns one payload into a client event: forwards it to the paired device first when the
// service asks for it, deletes a watch-only service's stored copy, and queues the event for the
// clients of the topic; an empty message (227) and an event that finds no client delete the
// stored copy. A stored copy whose event reached the clients is noted in the hand-over's copy
// offers. Main queue.
void broadcastIncomingPayload(const IncomingPayloadHandOver& handOver);

// Whether an incoming message of the service for `toIdentifier` goes to the paired device too.
// Main queue.
bool shouldProxyMessageForServiceToIdentifier(const std::shared_ptr<HVXDService>& service,
                                              const std::optional<std::string>& toIdentifier);

// Whether an outgoing message of the service from `fromID` is addressed to the paired device as
// well. Main queue.
bool _shouldIncludeDefaultDeviceAsDestinationForMessageForFromIDService(const std::optional<std::string>& fromID,
                                                                      const std::shared_ptr<HVXDService>& service);

}  // namespace hvx::store
