#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

// One transport address at which a device can be reached: a local interface address (host),
// what a server or the peer saw (server or peer reflexive), or an address on a relay server.
// Its type, priority, index and own address never change. One global link uses it, from one
// thread at a time.
class HVXStunCandidate {
 public:
  enum : uint64_t { kTypeHost = 0, kTypeServerReflexive = 1, kTypePeerReflexive = 2, kTypeRelay = 3 };

  // A new active candidate. Each socket address is copied only when it holds an address
  // (HVXSockAddrHasAddress); otherwise that address stays all zero.
  static std::shared_ptr<HVXStunCandidate> candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      uint64_t type, int64_t transport, uint64_t radioAccessTechnology, uint32_t mtu, int32_t index,
      const sockaddr* address, const sockaddr* external);
  HVXStunCandidate(uint64_t type, int64_t transport, uint64_t radioAccessTechnology, uint32_t mtu, int32_t index,
                   const sockaddr* address, const sockaddr* external);

  uint64_t type() const { return type_; }
  // Host 100, server reflexive 90, peer reflexive 80, relay 50, any other type 0.
  uint64_t priority() const { return priority_; }
  int64_t transport() const { return transport_; }
  void updateTransport(int64_t transport) { transport_ = transport; }
  uint64_t radioAccessTechnology() const { return radioAccessTechnology_; }
  void setRadioAccessTechnology(uint64_t radioAccessTechnology) { radioAccessTechnology_ = radioAccessTechnology; }
  uint32_t mtu() const { return mtu_; }
  void setMtu(uint32_t mtu) { mtu_ = mtu; }
  int32_t index() const { return index_; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  const sockaddr* external() const { return reinterpret_cast<const sockaddr*>(&external_); }
  // Copies `external` only when it holds an address.
  void setExternal(const sockaddr* external);
  bool active() const { return active_; }
  void setActive(bool active) { active_ = active; }

  // Both or neither relay, equal addresses and equal external addresses (family, port,
  // address); type, transport, index and radio technology are not compared.
  bool isEqual(const HVXStunCandidate& other) const;
  // Whether this local candidate can reach `other`: equal transports, `other`'s external family
  // equal to this address's family, not one cellular and one not both on private IPv4 ranges,
  // both or neither relay, both or neither link-local.
  bool isCompatibleWithStunCandidate(const HVXStunCandidate& other) const;
  bool isServerReflexiveStunCandidate() const { return type_ == kTypeServerReflexive; }
  bool isRelayStunCandidate() const { return type_ == kTypeRelay; }
  // Radio technology 1 to 8 ("Unknown" counts; "NONE" does not).
  bool isCellularStunCandidate() const { return radioAccessTechnology_ >= 1 && radioAccessTechnology_ <= 8; }
  bool isLinkLocalStunCandidate() const;
  // IPv4 in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
  bool hasNATIPv4Address() const;
  bool hasNATIPv4External() const;

  // "[address/external/type/index/radio technology]".
  std::string description() const;

  // "HOST", "SRLX", "PRLX", "RELY"; "UNKN" for another type.
  static const char* typeName(uint64_t type);
  // "NONE" ... "Unknown" for 0 to 8; "Invalid" above.
  static const char* radioAccessTechnologyName(uint64_t radioAccessTechnology);

 private:
  uint64_t type_;
  uint64_t priority_;
  int64_t transport_;
  uint64_t radioAccessTechnology_;
  uint32_t mtu_;
  int32_t index_;
  sockaddr_storage address_{};
  sockaddr_storage external_{};
  bool active_ = true;
};
