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
#include "tools/hvx-relayd/RelayTurnServer.h"

class HVXStunMessage;

namespace hvx::relayd {

// The relay server's sessions and what it does with every packet a client sends, whatever the
// transport: relay sessions made through admin (ID, token, key), allocbind and unallocbind
// answered, and the two allocations of one session paired, channel data and Send indications
// passed from one to the other; the same sessions' Trexa bind and unbind (the token binds, the
// channel is the internal relay session ID), and the TURN-style sessions of RelayTurnServer
// (docs/formats.md, "Relay server"). Runs on one queue; answers leave through the sender,
// which frames them for the endpoint's transport.
class RelayServer {
 public:
  // The packet and whether it is channel data (the stream transports pad it).
  using Sender = std::function<void(const RelayEndpoint& to, std::span<const uint8_t> packet, bool channelData)>;

  static constexpr uint16_t kAllocbindRequest = 0x0EE0;
  static constexpr uint16_t kUnallocbindRequest = 0x0EE2;
  static constexpr uint16_t kReallocRequest = 0x0EE1;
  static constexpr uint16_t kReallocSuccess = 0x0FE1;
  static constexpr uint16_t kReallocError = 0x0FF1;
  static constexpr uint16_t kReallocIndication = 0x0EF1;
  static constexpr uint16_t kAllocbindSuccess = 0x0FE0;
  static constexpr uint16_t kUnallocbindSuccess = 0x0FE2;
  static constexpr uint16_t kAllocbindError = 0x0FF0;
  static constexpr uint16_t kUnallocbindError = 0x0FF2;
  static constexpr uint16_t kSendIndication = 0x0016;
  static constexpr uint16_t kDataIndication = 0x0017;
  static constexpr uint32_t kLifetimeSeconds = 600;
  static constexpr uint16_t kFirstChannel = 0x4000;
  static constexpr uint16_t kLastChannel = 0x7FFF;
  static constexpr const char* kSoftware = "hvx-relayd";
  static constexpr uint16_t kTrexaBindRequest = 0x2001;
  static constexpr uint16_t kTrexaUnbindRequest = 0x2004;
  static constexpr uint16_t kTrexaBindSuccess = 0x2101;
  static constexpr uint16_t kTrexaRelayResponse = 0x2103;
  static constexpr uint16_t kTrexaUnbindSuccess = 0x2104;
  static constexpr uint16_t kTrexaBindError = 0x2111;
  static constexpr uint16_t kTrexaRelayError = 0x2113;
  static constexpr uint16_t kTrexaUnbindError = 0x2114;

  RelayServer(platform::Queue queue, Sender sender);

  // A new relay session; empty values are drawn at random (a UUID, 32 token bytes, 20 key
  // bytes). None with a reason for an ID that is no UUID or one in use, or a token in use.
  std::optional<hvx::ValueDictionary> addSession(std::string id, hvx::Data token, hvx::Data key, std::string* error);
  // Where moved allocations are reached: the server's address with its realloc port.
  void setReallocAddress(const sockaddr_storage& address) { reallocAddress_ = address; }
  // Moves the session's allocations held over the main UDP port to the realloc port: each
  // client gets a realloc indication with a fresh realloc token and moves with its realloc
  // request. The moves announced; none with an HTTP status and a reason.
  std::optional<hvx::ValueDictionary> realloc(const std::string& id, int* status, std::string* error);
  // Replaces a session's faults; false for an unknown session.
  bool setFaults(const std::string& id, const RelayFaults& faults);

  // For admin: every session with its allocations, faults and counters; the server's totals.
  hvx::Value::Array sessions() const;
  hvx::ValueDictionary totals() const;

  // One packet from a client (a datagram or a packet cut from a stream).
  void handlePacket(const RelayEndpoint& from, std::span<const uint8_t> packet);
  // A stream connection ended: its allocations go.
  void endpointClosed(const RelayEndpoint& endpoint);

  RelayTurnServer& turn() { return turn_; }

 private:
  struct Session {
    std::string id;
    std::array<uint8_t, 16> uuid{};
    hvx::Data token;
    hvx::Data key;
    RelayFaults faults;
    RelayCounters counters;
    std::array<std::optional<uint16_t>, 2> channels;  // its two allocations
  };
  struct Allocation {
    std::string session;
    RelayEndpoint endpoint;
    // Where the allocation was before a move, still taken from until the client releases it.
    std::optional<RelayEndpoint> previous;
    bool heldBy(const RelayEndpoint& client) const {
      return endpoint == client || (previous && *previous == client);
    }
  };
  // A realloc announced and not yet taken: the session and the channel it moves.
  struct PendingRealloc {
    std::string session;
    uint16_t channel = 0;
  };

  void handleRequest(const RelayEndpoint& from, std::span<const uint8_t> packet, const HVXStunMessage& request);
  void handleChannelData(const RelayEndpoint& from, std::span<const uint8_t> packet);
  void handleSendIndication(const RelayEndpoint& from, const HVXStunMessage& indication);
  // The answer to an allocbind or unallocbind of a known session (whose key verified).
  hvx::Data allocbind(Session& session, const RelayEndpoint& from, const HVXStunMessage& request);
  hvx::Data unallocbind(Session& session, const RelayEndpoint& from, const HVXStunMessage& request);
  // A realloc request 0x0EE1 on the realloc port, in RelayServerRealloc.cpp.
  void handleRealloc(const RelayEndpoint& from, std::span<const uint8_t> packet, const HVXStunMessage& request);
  // Trexa bind (0x2001) and unbind (0x2004), in RelayServerTrexa.cpp.
  void handleTrexaRequest(const RelayEndpoint& from, const HVXStunMessage& request);
  hvx::Data trexaBind(Session& session, const RelayEndpoint& from, const HVXStunMessage& request);
  hvx::Data trexaUnbind(const RelayEndpoint& from, const HVXStunMessage& request, Session** session);
  // Sends an answer, applying the session's answer faults when it has one.
  void answer(Session* session, const RelayEndpoint& to, hvx::Data answer);
  std::optional<uint16_t> freeChannel();
  // The channel that `session`'s other allocation holds, or none.
  std::optional<uint16_t> otherChannel(const Session& session, uint16_t channel) const;
  Session* sessionForToken(std::span<const uint8_t> token);
  Session* sessionForUUID(std::span<const uint8_t> uuid);

  platform::Queue queue_;
  Sender sender_;
  std::map<std::string, Session> sessions_;      // by ID
  std::map<uint16_t, Allocation> allocations_;   // by channel number
  uint16_t nextChannel_ = kFirstChannel;
  RelayCounters unknown_;                        // traffic of no session
  sockaddr_storage reallocAddress_{};
  std::map<hvx::Data, PendingRealloc> reallocs_;  // by realloc token
  RelayTurnServer turn_;
};

}  // namespace hvx::relayd
