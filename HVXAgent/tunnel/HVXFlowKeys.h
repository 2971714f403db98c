#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/HVXSockAddrWrapper.h"

// The two keys a tunnel flow is found by. Both are immutable values: copying shares them.

// A flow's identity: account, service and stream name. Equal when all three strings are; the
// hash (the three string hashes XORed) is computed once.
class HVXGenericConnectionID {
 public:
  HVXGenericConnectionID(std::string account, std::string service, std::string name);
  static std::shared_ptr<const HVXGenericConnectionID> idWithAccountServiceName(std::string account,
                                                                                 std::string service,
                                                                                 std::string name);

  const std::string& account() const { return account_; }
  const std::string& service() const { return service_; }
  const std::string& name() const { return name_; }
  uint64_t hash() const { return hash_; }
  // "HVXGenericConnectionID[account,service,name] @0x… (hash)"
  std::string description() const;

  friend bool operator==(const HVXGenericConnectionID& a, const HVXGenericConnectionID& b) {
    return a.hash_ == b.hash_ && a.account_ == b.account_ && a.service_ == b.service_ && a.name_ == b.name_;
  }

 private:
  std::string account_;
  std::string service_;
  std::string name_;
  uint64_t hash_;
};

// A flow's two tunnel endpoints: this device's (local) and the peer's (remote). The hash is
// symmetric in the two addresses; equality is not.
class HVXSockAddrWrapperPair {
 public:
  HVXSockAddrWrapperPair(HVXSockAddrWrapper localAddress, HVXSockAddrWrapper remoteAddress)
      : localAddress_(std::move(localAddress)), remoteAddress_(std::move(remoteAddress)) {}
  static HVXSockAddrWrapperPair wrapperPairWithLocalAddressRemoteAddress(HVXSockAddrWrapper localAddress,
                                                                         HVXSockAddrWrapper remoteAddress) {
    return {std::move(localAddress), std::move(remoteAddress)};
  }

  const HVXSockAddrWrapper& localAddress() const { return localAddress_; }
  const HVXSockAddrWrapper& remoteAddress() const { return remoteAddress_; }
  size_t hash() const { return localAddress_.hash() ^ remoteAddress_.hash(); }
  bool isEqualToSockAddrWrapperPair(const HVXSockAddrWrapperPair& other) const {
    return localAddress_ == other.localAddress_ && remoteAddress_ == other.remoteAddress_;
  }
  // "local[…] remote[…]"
  std::string description() const;
  // "local:::remote" ports in host order.
  std::string shortDescription() const;
  static std::string shortDescriptionForLocalAddressRemoteAddress(const HVXSockAddrWrapper& localAddress,
                                                                  const HVXSockAddrWrapper& remoteAddress);

  friend bool operator==(const HVXSockAddrWrapperPair& a, const HVXSockAddrWrapperPair& b) {
    return a.isEqualToSockAddrWrapperPair(b);
  }

 private:
  HVXSockAddrWrapper localAddress_;
  HVXSockAddrWrapper remoteAddress_;
};

template <>
struct std::hash<HVXGenericConnectionID> {
  size_t operator()(const HVXGenericConnectionID& id) const { return static_cast<size_t>(id.hash()); }
};

template <>
struct std::hash<HVXSockAddrWrapperPair> {
  size_t operator()(const HVXSockAddrWrapperPair& pair) const { return pair.hash(); }
};
