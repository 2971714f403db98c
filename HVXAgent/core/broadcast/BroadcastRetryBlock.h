#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXIncomingMessageBroadcast.h"
#include "platform/base/UniqueFunction.h"

class HVXDService;
class QLMessageContext;

namespace hvx::core {

class ClientTargetLookup;

// Sends one event through the proxy it is given, or, given null, ends the event without
// delivery and does the caller's clean-up. May be called more than once for one event (after
// a reset), each time with a proxy for the clients then present.
using BroadcastEventCallback = hvx::UniqueFunction<void(const ::HVXDaemon::EventProxy& proxy)>;

// How long a queued event that needs no acknowledgement waits for a consumer: it ends at the
// first retry more than this many seconds after it was queued.
inline constexpr double kBroadcastRetryTimeoutSeconds = 300;

// What a queued event's retry callback needs to deliver it later.
struct BroadcastDelivery {
  BroadcastEventCallback eventCallback;
  std::weak_ptr<HVXIncomingMessageBroadcast> broadcast;
  std::shared_ptr<::HVXDService> service;
  std::optional<std::string> entitlement;
  std::optional<int64_t> command;
  uint32_t capabilities = 0;
  int64_t broadcastID = 0;
  std::string topic;
  std::shared_ptr<QLMessageContext> context;
  // When the event was queued (a date); none for an event that needs an acknowledgement, which
  // never times out.
  std::optional<double> startDate;
  std::weak_ptr<ClientTargetLookup> clients;
};

// The retry callback stored as a queued record's broadcastBlock. With drop true it calls the
// event callback with null and answers true. Otherwise it looks the consumers up again: with
// at least one, it sends through a proxy for them (with the captured context) and answers true;
// with none, an event queued more than 300 s ago (strictly more, either way round on the wall
// clock) ends with null and true; anything else answers false. Runs on the queue that owns the
// record; the lookup takes the registry lock briefly, the event callback runs without it.
HVXIncomingMessageBroadcast::BroadcastBlock makeBroadcastRetryBlock(std::shared_ptr<BroadcastDelivery> delivery);

}  // namespace hvx::core
