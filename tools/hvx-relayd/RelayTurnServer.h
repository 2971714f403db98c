#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "tools/hvx-relayd/RelayEndpoint.h"
#include "tools/hvx-relayd/RelayFaults.h"

class HVXStunMessage;

namespace hvx::relayd {

// The relay server's TURN-style relay sessions, in the prefixed STUN form (the byte 0x0F before
// the header) the relay-test links speak: a session made through admin has a connection ID
// that pairs two Allocates and a token they carry as MESSAGE-INTEGRITY; ChannelBind binds a
// channel to the other allocation, Refresh keeps or (lifetime 0) releases an allocation, and
// channel data passes between the two (docs/formats.md, "Relay server"). UDP only; one queue.
class RelayTurnServer {
 public:
  using Sender = std::function<void(const RelayEndpoint& to, std::span<const uint8_t> packet)>;

  static constexpr uint8_t kPrefix = 0x0F;
  static constexpr uint16_t kAllocate = 0x0003;
  static constexpr uint16_t kRefresh = 0x0004;
  static constexpr uint16_t kChannelBind = 0x0009;
  static constexpr size_t kConnectionIDLength = 8;
  static constexpr size_t kTokenLength = 20;
  static constexpr uint32_t kLifetimeSeconds = 600;

  RelayTurnServer(platform::Queue queue, Sender sender) : queue_(std::move(queue)), sender_(std::move(sender)) {}

  // A new session; empty values are drawn at random. None with a reason for a connection ID
  // that is not 8 bytes or in use, or a token that is not 20 bytes.
  std::optional<hvx::ValueDictionary> addSession(hvx::Data connectionID, hvx::Data token, std::string* error);
  bool setFaults(const hvx::Data& connectionID, const RelayFaults& faults);
  hvx::Value::Array sessions() const;

  // A datagram in the prefixed form: true when it was one (answered or dropped here).
  bool handleRequest(const RelayEndpoint& from, std::span<const uint8_t> packet);
  // Channel data from a client that holds an allocation here: true when it did (passed on or
  // dropped here).
  bool handleChannelData(const RelayEndpoint& from, std::span<const uint8_t> packet);

 private:
  struct Allocation {
    RelayEndpoint endpoint;
    hvx::Data token;                 // the next token, given in the Allocate answer
    std::optional<uint16_t> channel; // bound to the other allocation
  };
  struct Session {
    hvx::Data connectionID;
    hvx::Data token;
    RelayFaults faults;
    RelayCounters counters;
    std::array<std::optional<Allocation>, 2> allocations;
  };

  Session* sessionForReservation(uint64_t reservation);
  // The session and slot of the allocation `from` holds.
  Session* sessionOf(const RelayEndpoint& from, size_t* slot);
  hvx::Data allocate(Session& session, const RelayEndpoint& from, const HVXStunMessage& request);
  hvx::Data channelBind(Session& session, size_t slot, const HVXStunMessage& request);
  hvx::Data refresh(Session* session, size_t slot, const HVXStunMessage& request);
  void answer(Session* session, const RelayEndpoint& to, hvx::Data bytes);

  platform::Queue queue_;
  Sender sender_;
  std::map<hvx::Data, Session> sessions_;  // by connection ID
};

}  // namespace hvx::relayd
