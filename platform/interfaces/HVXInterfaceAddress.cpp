/*
 * Builds interface records and prints them. The platform's flag words are first packed into one
 * byte of flag bits, and a single builder then turns entry, bits and BSSID into a record. For a
 * named entry it asks the shared interface provider for the index and, when no BSSID is given, the
 * shared configuration store for that. Either shared object may be absent, which gives index 0 or
 * no BSSID.
 */
#include "platform/interfaces/HVXInterfaceAddress.h"

#include <net/if.h>

#include <cstdio>

#include "platform/interfaces/InterfaceProvider.h"
#include "platform/interfaces/NetworkConfigurationStore.h"

namespace {

uint32_t localInterfaceIndex(const std::string& name) {
  std::shared_ptr<platform::InterfaceProvider> provider = platform::InterfaceProvider::sharedInstance();
  return provider ? provider->interfaceIndex(name) : 0;
}

std::string bssidDescription(const hvx::Data& bssid) {
  std::string text = "<";
  // Room for two hex digits and the terminator; the bytes 0a ff print as "<0aff>", an empty BSSID
  // as "<>".
  char hex[3];
  for (uint8_t byte : bssid) {
    std::snprintf(hex, sizeof hex, "%02x", unsigned{byte});
    text += hex;
  }
  return text + ">";
}

}  // namespace

std::shared_ptr<HVXInterfaceAddress> HVXInterfaceAddress::initWithInterfaceAddressBflagsBssid(
    const platform::InterfaceEntry& entry, uint8_t bflags, const std::optional<hvx::Data>& bssid) {
  if (!entry.address) return nullptr;
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<HVXInterfaceAddress> record(new HVXInterfaceAddress());
  record->address_ = *entry.address;
  record->netmask_ = entry.netmask;
  record->destination_ = entry.destination;
  // An entry without a name keeps index 0, drops any BSSID passed in and skips the check that can
  // refuse the record.
  if (entry.name) {
    record->name_ = entry.name;
    record->index_ = localInterfaceIndex(*entry.name);
    // Presence counts, not content: empty bytes, as a transmitted record without a BSSID supplies,
    // are stored as they are and prevent the lookup in this device's store.
    if (bssid) {
      record->bssid_ = bssid;
    } else {
      record->bssid_ = BSSIDWithInterfaceName(*entry.name);
      // An associated Wi-Fi interface always has its BSSID; only an expensive one may lack it.
      if (!record->bssid_ && !(bflags & HVXInterfaceAddressFlagExpensive)) return nullptr;
    }
  }
  record->quidl_ = bflags & HVXInterfaceAddressFlagQuidl;
  record->cellular_ = bflags & HVXInterfaceAddressFlagCellular;
  record->expensive_ = bflags & HVXInterfaceAddressFlagExpensive;
  record->temporary_ = bflags & HVXInterfaceAddressFlagTemporaryIPv6;
  // This comes from the entry's own flags word, not from bflags, so a record rebuilt from
  // transmitted bytes, whose entry has flags 0, is never point-to-point.
  record->ppp_ = entry.flags & IFF_POINTOPOINT;
  return record;
}

std::shared_ptr<HVXInterfaceAddress> HVXInterfaceAddress::interfaceAddressEflagsV6flagsIftype(
    const platform::InterfaceEntry& entry, uint64_t eflags, uint32_t v6flags, uint32_t iftype) {
  // For example, eflags 0x104000 sets expensive and Quidl (0x03), v6flags 0x80 adds temporary
  // (0x04) and iftype 5 adds cellular (0x08), giving 0x0f.
  uint8_t bflags = 0;
  if (eflags & platform::kInterfaceExtendedFlagExpensive) bflags |= HVXInterfaceAddressFlagExpensive;
  if (eflags & platform::kInterfaceExtendedFlagQuidl) bflags |= HVXInterfaceAddressFlagQuidl;
  if (v6flags & platform::kIPv6AddressFlagTemporary) bflags |= HVXInterfaceAddressFlagTemporaryIPv6;
  if (iftype == platform::kInterfaceFunctionalTypeCellular) bflags |= HVXInterfaceAddressFlagCellular;
  return initWithInterfaceAddressBflagsBssid(entry, bflags, std::nullopt);
}

std::optional<hvx::Data> HVXInterfaceAddress::BSSIDWithInterfaceName(const std::string& interfaceName) {
  std::shared_ptr<platform::NetworkConfigurationStore> store = platform::NetworkConfigurationStore::sharedInstance();
  if (!store) return std::nullopt;
  std::optional<hvx::Value> entity =
      store->copyValue(platform::networkInterfaceStateKey(interfaceName, platform::kNetworkEntityWiFi));
  if (!entity) return std::nullopt;
  return entity->get<hvx::Data>(platform::kNetworkBSSIDKey);  // none for a non-dictionary too
}

// Index, cellular, temporary, point-to-point and external address are not printed, so records
// differing only in those give the same text.
std::string HVXInterfaceAddress::description() const {
  auto optionalAddress = [](const std::optional<HVXSockAddrWrapper>& wrapper) {
    return wrapper ? wrapper->description() : std::string("(null)");
  };
  // Appended part by part: one long chain of operator+ trips a false -Wrestrict of g++ 12 at -O3.
  std::string text = "<";
  text.append(address_.description()).append("/");
  text.append(optionalAddress(netmask_)).append("/");
  text.append(optionalAddress(destination_)).append("/");
  text.append(name_ ? *name_ : std::string("(null)")).append("/");
  text.append(bssid_ ? bssidDescription(*bssid_) : std::string("(null)")).append("/");
  text.append(quidl_ ? "YES" : "NO").append("/");
  text.append(expensive_ ? "YES" : "NO").append(">");
  return text;
}
