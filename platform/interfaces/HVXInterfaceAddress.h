#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/HVXSockAddrWrapper.h"
#include "platform/interfaces/InterfaceEntry.h"
#include "platform/value/Data.h"

// Which family a record's address is.
enum HVXInterfaceAddressIPVersion : uint32_t {
  HVXInterfaceAddressIPVersion4 = 0,
  HVXInterfaceAddressIPVersion6 = 1,
};

// Flag bits of a record; the two lowest also travel in the transmitted flags byte.
enum : uint8_t {
  HVXInterfaceAddressFlagQuidl = 0x01,
  HVXInterfaceAddressFlagExpensive = 0x02,
  HVXInterfaceAddressFlagTemporaryIPv6 = 0x04,
  HVXInterfaceAddressFlagCellular = 0x08,
};

// The largest transmitted form, prefix byte included: flags, three 28-byte addresses, a name of
// at most 254 bytes with its length and terminator, a BSSID of at most 255 bytes with its length.
inline constexpr size_t kHVXInterfaceAddressMaxTransmittedLength = 1 + 1 + 3 * 28 + 1 + 254 + 1 + 1 + 255;

// One IP address of one network interface of this device or of the paired device: the address
// with its port, netmask and point-to-point destination, the interface's name and local index,
// the BSSID of its Wi-Fi access point and its kinds. Immutable once built, except for the
// external address, which the global link and the relay links set (transport thread).
class HVXInterfaceAddress {
 public:
  // A record of an interface entry with flag bits (HVXInterfaceAddressFlag...) and BSSID bytes
  // (none: looked up by the entry's name). None without an address, or for a named interface
  // without BSSID bytes whose lookup finds none unless the flag bits say expensive. Any thread.
  static std::shared_ptr<HVXInterfaceAddress> initWithInterfaceAddressBflagsBssid(
      const platform::InterfaceEntry& entry, uint8_t bflags, const std::optional<hvx::Data>& bssid);
  // The same with the flag bits taken from the platform's values: extended flags (expensive,
  // Quidl), IPv6 address flags (temporary) and functional type (cellular). Any thread.
  static std::shared_ptr<HVXInterfaceAddress> interfaceAddressEflagsV6flagsIftype(const platform::InterfaceEntry& entry,
                                                                                  uint64_t eflags, uint32_t v6flags,
                                                                                  uint32_t iftype);
  // Rebuilds a peer's record from its transmitted form without the prefix byte (`bytes` start
  // at the flags byte). None when the bytes are too short, a field or length byte runs past the
  // end, an address field is not a 16-byte IPv4 or 28-byte IPv6 structure, the name lacks its
  // terminator, or there is no address. With `localInterfaceName` an IPv6 address is scoped to
  // that local interface (its index, 0 when there is none). Any thread.
  static std::shared_ptr<HVXInterfaceAddress> interfaceAddressWithTransmittedBytesLengthWithLocalInterfaceName(
      const uint8_t* bytes, size_t length, const std::optional<std::string>& localInterfaceName);

  // Writes the transmitted form behind `prefixByte` into `out` (room for
  // kHVXInterfaceAddressMaxTransmittedLength) and returns its length. Only the Quidl and
  // expensive flags travel. A name above 254 bytes or a BSSID above 255 is cut to that length.
  size_t getTransmittableBytesWithPrefixByte(uint8_t* out, uint8_t prefixByte) const;

  // The BSSID of the named interface's Wi-Fi entity in the network-configuration store, or none
  // (no entity, not a dictionary, no "BSSID", not bytes). Any thread.
  static std::optional<hvx::Data> BSSIDWithInterfaceName(const std::string& interfaceName);

  const HVXSockAddrWrapper& address() const { return address_; }
  const std::optional<HVXSockAddrWrapper>& netmask() const { return netmask_; }
  const std::optional<HVXSockAddrWrapper>& destination() const { return destination_; }
  const std::optional<std::string>& name() const { return name_; }
  uint32_t index() const { return index_; }
  const std::optional<hvx::Data>& bssid() const { return bssid_; }
  bool isQuidl() const { return quidl_; }
  bool isExpensive() const { return expensive_; }
  bool isCellular() const { return cellular_; }
  bool isTemporaryIPv6() const { return temporary_; }
  bool isPPP() const { return ppp_; }
  HVXInterfaceAddressIPVersion IPVersion() const {
    return address_.family() == AF_INET ? HVXInterfaceAddressIPVersion4 : HVXInterfaceAddressIPVersion6;
  }

  const std::optional<HVXSockAddrWrapper>& external() const { return external_; }
  void setExternal(std::optional<HVXSockAddrWrapper> external) { external_ = std::move(external); }

  // "<address/netmask/destination/name/BSSID/Quidl/expensive>", absent parts as "(null)", the
  // flags as "YES" or "NO".
  std::string description() const;

 private:
  HVXInterfaceAddress() = default;

  HVXSockAddrWrapper address_;
  std::optional<HVXSockAddrWrapper> netmask_;
  std::optional<HVXSockAddrWrapper> destination_;
  std::optional<std::string> name_;
  uint32_t index_ = 0;
  std::optional<hvx::Data> bssid_;
  bool quidl_ = false;
  bool expensive_ = false;
  bool cellular_ = false;
  bool temporary_ = false;
  bool ppp_ = false;
  std::optional<HVXSockAddrWrapper> external_;
};
