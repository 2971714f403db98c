// The byte form in which a record travels inside link-manager commands (docs/formats.md,
// "Interface address, transmitted form").
#include <algorithm>
#include <cstring>

#include "platform/interfaces/BSDSockAddrBytes.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/interfaces/InterfaceProvider.h"

namespace {

// The name's length byte also counts the terminator, so 254 + 1 = 255 just fits in a byte. The
// BSSID has no terminator and may use all 255.
constexpr size_t kTransmittedNameMaxBytes = 254;
constexpr size_t kTransmittedBSSIDMaxBytes = 255;

// An absent address and one of a family other than IPv4 or IPv6 both become a single zero byte.
// The reader can tell this from a structure, which starts with its length, 16 or 28.
size_t writeOptionalAddress(const std::optional<HVXSockAddrWrapper>& address, uint8_t* out) {
  if (address) {
    if (size_t written = platform::writeBSDSockAddr(*address, out)) return written;
  }
  out[0] = 0;
  return 1;
}

// Reads one address field at `offset`: a zero byte (absent), or a whole BSD structure. False
// when the field is malformed or runs past `length`.
bool readAddressField(const uint8_t* bytes, size_t length, size_t& offset, std::optional<HVXSockAddrWrapper>& out) {
  if (offset >= length) return false;
  if (bytes[offset] == 0) {
    offset += 1;
    return true;
  }
  out = platform::readBSDSockAddr(bytes + offset, length - offset);
  if (!out) return false;
  // The reader above accepted the structure only with a length byte of 16 or 28 that fits, so this
  // step moves forward and never passes `length`.
  offset += bytes[offset];
  return true;
}

}  // namespace

size_t HVXInterfaceAddress::getTransmittableBytesWithPrefixByte(uint8_t* out, uint8_t prefixByte) const {
  size_t at = 0;
  out[at++] = prefixByte;
  out[at++] = static_cast<uint8_t>((quidl_ ? HVXInterfaceAddressFlagQuidl : 0) |
                                   (expensive_ ? HVXInterfaceAddressFlagExpensive : 0));
  at += writeOptionalAddress(address_, out + at);
  at += writeOptionalAddress(netmask_, out + at);
  at += writeOptionalAddress(destination_, out + at);
  const size_t nameBytes = name_ ? std::min(name_->size(), kTransmittedNameMaxBytes) : 0;
  // The name "en0" is written as 04, its three characters and 00. A missing name is written as 01
  // 00, which reads back as a present but empty name.
  out[at++] = static_cast<uint8_t>(nameBytes + 1);
  if (nameBytes) std::memcpy(out + at, name_->data(), nameBytes);
  at += nameBytes;
  out[at++] = 0;
  const size_t bssidBytes = bssid_ ? std::min(bssid_->size(), kTransmittedBSSIDMaxBytes) : 0;
  out[at++] = static_cast<uint8_t>(bssidBytes);
  if (bssidBytes) std::memcpy(out + at, bssid_->data(), bssidBytes);
  return at + bssidBytes;
}

std::shared_ptr<HVXInterfaceAddress> HVXInterfaceAddress::interfaceAddressWithTransmittedBytesLengthWithLocalInterfaceName(
    const uint8_t* bytes, size_t length, const std::optional<std::string>& localInterfaceName) {
  if (!bytes || length < 2) return nullptr;
  const uint8_t flags = bytes[0];
  size_t offset = 1;
  platform::InterfaceEntry entry;
  // The fields have no tags, so they must be read in the order they were written. A zero byte here
  // passes as an absent address; the record is refused only by the builder at the end.
  if (!readAddressField(bytes, length, offset, entry.address)) return nullptr;
  if (!readAddressField(bytes, length, offset, entry.netmask)) return nullptr;
  if (!readAddressField(bytes, length, offset, entry.destination)) return nullptr;

  if (offset >= length) return nullptr;
  const size_t nameLength = bytes[offset++];
  if (nameLength == 0) {
    if (offset >= length) return nullptr;  // the field's second byte
    offset += 1;
  } else {
    // The offset is at most `length` here, so the subtraction cannot wrap, whereas adding first
    // would need its own bound.
    if (nameLength > length - offset) return nullptr;
    const auto* nameStart = reinterpret_cast<const char*>(bytes + offset);
    const void* terminator = std::memchr(nameStart, 0, nameLength);
    if (!terminator) return nullptr;
    entry.name = std::string(nameStart, static_cast<const char*>(terminator));
    // The name stops at its first zero byte, but the offset skips the whole field: length 6
    // holding "en0", 00 and two more bytes gives "en0" and passes all six.
    offset += nameLength;
  }

  if (offset >= length) return nullptr;
  const size_t bssidLength = bytes[offset++];
  // The BSSID may end exactly at `length`; bytes after it are ignored.
  if (bssidLength > length - offset) return nullptr;
  hvx::Data bssid(bytes + offset, bytes + offset + bssidLength);

  if (localInterfaceName && entry.address && entry.address->family() == AF_INET6) {
    std::shared_ptr<platform::InterfaceProvider> provider = platform::InterfaceProvider::sharedInstance();
    sockaddr_in6 scoped = *entry.address->sa6();
    // The received scope is an interface index on the peer and means nothing here, so it is
    // replaced for every IPv6 address, link-local or not. Netmask and destination keep what was
    // received.
    scoped.sin6_scope_id = provider ? provider->interfaceIndex(*localInterfaceName) : 0;
    entry.address = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&scoped));
  }
  return initWithInterfaceAddressBflagsBssid(entry, flags, bssid);
}
