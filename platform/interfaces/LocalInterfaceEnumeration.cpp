/*
 * Builds the list of local addresses that the link layer may use, by passing the provider's
 * interface entries through a chain of tests. Each entry is checked for family, up and loopback
 * state, then for interface kind and Quidl flags, and an IPv6 address also for its address states.
 * Entries that pass get the wanted port and become records. The query helpers fetch the shared
 * provider on each call and turn a failed read into 0, so the tests work on plain numbers.
 */
#include "platform/interfaces/LocalInterfaceEnumeration.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>

#include "platform/interfaces/InterfaceProvider.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kLocalInterfacesLog = OSLogHandleForTransportCategory("GL");

std::shared_ptr<platform::InterfaceProvider> interfaceProvider() { return platform::InterfaceProvider::sharedInstance(); }

bool familyWanted(uint32_t ipVersion, sa_family_t family) {
  if (ipVersion == 1) return family == AF_INET6;
  if (ipVersion == 0) return family == AF_INET;
  return true;
}

std::string listDescription(const HVXInterfaceAddressList& list) {
  std::string text = "(";
  for (size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + list[i]->description();
  return text + ")";
}

// The temporary-address rule for an IPv6 address of an interface: a temporary one removes the
// non-temporary records of its interface; a non-temporary one is skipped when its interface
// already has a temporary record. True when the new address goes on.
bool applyTemporaryAddressRule(HVXInterfaceAddressList& list, const std::string& name, bool temporary) {
  if (temporary) {
    std::erase_if(list, [&](const std::shared_ptr<HVXInterfaceAddress>& record) {
      if (record->name() != name || record->isTemporaryIPv6()) return false;
      QLLog(kLocalInterfacesLog, "prune IPv6 interface %@.", record->description());
      return true;
    });
    return true;
  }
  // Here the temporary address came first. Together with the pruning above, this gives the same
  // outcome in either order: the non-temporary IPv6 address gives way.
  for (const auto& record : list) {
    if (record->name() == name && record->isTemporaryIPv6()) {
      QLLog(kLocalInterfacesLog, "skip IPv6 interface %@.", record->description());
      return false;
    }
  }
  return true;
}

}  // namespace

uint32_t getFunctionalType(const platform::InterfaceEntry& entry) {
  std::shared_ptr<platform::InterfaceProvider> provider = interfaceProvider();
  if (!provider || !entry.name) return 0;
  return provider->functionalType(*entry.name).value_or(0);
}

uint64_t getExtendedFlags(const std::string& interfaceName, int family) {
  std::shared_ptr<platform::InterfaceProvider> provider = interfaceProvider();
  if (!provider) return 0;
  int errorNumber = 0;
  std::optional<uint64_t> flags = provider->extendedFlags(interfaceName, family, &errorNumber);
  if (!flags) QLLog(kLocalInterfacesLog, "getExtendedFlags ioctl(SIOCGIFEFLAGS) failed errno=%d", errorNumber);
  return flags.value_or(0);
}

uint32_t getIPv6Flags(const std::string& interfaceName, const sockaddr_in6& address) {
  std::shared_ptr<platform::InterfaceProvider> provider = interfaceProvider();
  if (!provider) return 0;
  int errorNumber = 0;
  std::optional<uint32_t> flags = provider->ipv6Flags(interfaceName, address, &errorNumber);
  if (!flags) QLLog(kLocalInterfacesLog, "getIPv6Flags ioctl(SIOCGIFAFLAG_IN6) failed errno=%d", errorNumber);
  // A failed read comes out as 0, which the enumeration takes as an address in none of the
  // excluded states and not temporary.
  return flags.value_or(0);
}

namespace platform {

std::optional<HVXInterfaceAddressList> createLocalInterfaceAddressList(
    const LocalInterfaceOptions& options, const std::optional<std::string>& cellularDataInterfaceName) {
  std::shared_ptr<InterfaceProvider> provider = interfaceProvider();
  int errorNumber = 0;
  // Without a provider the result is none as well, and the log line below then shows errno=0.
  std::optional<std::vector<InterfaceEntry>> entries = provider ? provider->interfaceList(&errorNumber) : std::nullopt;
  if (!entries) {
    QLLog(kLocalInterfacesLog, "_createNetworkInterfaceArrayWithOptions getifaddrs failed errno=%d", errorNumber);
    return std::nullopt;
  }
  // Clearing this copy when there is no cellular name is what allows the loop to dereference
  // cellularDataInterfaceName: the cellular test checks cellularAllowed first.
  bool cellularAllowed = options.wantsCellular;
  if (cellularAllowed && !cellularDataInterfaceName) {
    QLLog(kLocalInterfacesLog, "found no interface for cellular data, skip.");
    cellularAllowed = false;
  }

  // Stays none until an entry passes the tests, so that callers can tell "nothing usable" from
  // "entries passed but gave no record", which is an empty list.
  std::optional<HVXInterfaceAddressList> list;
  for (InterfaceEntry& entry : *entries) {
    if (!entry.address || !entry.name || !familyWanted(options.ipVersion, entry.address->family())) continue;
    const sa_family_t family = entry.address->family();
    // Still needed after familyWanted, which accepts every family when ipVersion is neither 0 nor
    // 1.
    if (family != AF_INET && family != AF_INET6) continue;
    if (!(entry.flags & IFF_UP) || (entry.flags & IFF_LOOPBACK)) continue;
    if (entry.netmask && entry.netmask->family() != family) continue;

    const uint64_t eflags = getExtendedFlags(*entry.name, family);
    const uint32_t iftype = getFunctionalType(entry);
    if (iftype == kInterfaceFunctionalTypeWiFi) {
      if (!options.wantsWiFi) continue;
    } else if (iftype == kInterfaceFunctionalTypeCellular) {
      if (!cellularAllowed || *entry.name != *cellularDataInterfaceName) continue;
    } else {
      continue;
    }
    // The two Quidl tests differ. Without wantsQuidl, an interface carrying the Quidl bit is out;
    // with it, the Allowed bit is required, so an ordinary Wi-Fi interface without that bit is
    // out. An interface with only the Allowed bit passes both ways.
    if ((eflags & kInterfaceExtendedFlagQuidl) && !options.wantsQuidl) continue;
    if (options.wantsQuidl && !(eflags & kInterfaceExtendedFlagQuidlAllowed)) continue;

    uint32_t v6flags = 0;
    if (family == AF_INET6) {
      v6flags = getIPv6Flags(*entry.name, *entry.address->sa6());
      if (v6flags & (kIPv6AddressFlagTentative | kIPv6AddressFlagDuplicated | kIPv6AddressFlagDetached |
                     kIPv6AddressFlagDeprecated)) {
        continue;
      }
      // Runs after the state test, so a temporary address that is deprecated or still tentative
      // cannot displace a usable one. With no list yet there is nothing to compare against.
      if (list && !applyTemporaryAddressRule(*list, *entry.name, v6flags & kIPv6AddressFlagTemporary)) continue;
    } else if (reinterpret_cast<const uint8_t*>(&entry.address->sa4()->sin_addr)[0] == 209) {
      // Only an IPv4 address is tested: byte 4 of an IPv6 structure is its flow information.
      continue;
    }

    if (!list) list = HVXInterfaceAddressList();
    // The port has to be set before the record is made, since the record is built from this entry.
    entry.address = HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(*entry.address, options.port);
    if (auto record = HVXInterfaceAddress::interfaceAddressEflagsV6flagsIftype(entry, eflags, v6flags, iftype)) {
      list->push_back(std::move(record));
    }
  }
  QLLog(kLocalInterfacesLog, "_createNetworkInterfaceArrayWithOptions Available network interfaces: %@",
        list ? listDescription(*list) : std::string("(null)"));
  return list;
}

}  // namespace platform
