/*
 * Serves per-interface state values by key and tells observers when addresses change. Reads are
 * computed on demand: the key is split into interface and entity, then answered from the
 * provider's kinds or its current interface list. Changes come from an rtnetlink socket that the
 * first observer opens and the main queue watches; each wake-up turns messages into changed keys
 * and matches them against the observers' patterns. mutex_ guards the observer table and the start
 * of the watch, and is not held while handlers run.
 */
#include "platform/interfaces/SystemNetworkConfigurationStore.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "platform/interfaces/RtnetlinkAddressMessages.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/ReadSource.h"

namespace platform {
namespace {

constexpr std::string_view kInterfaceStatePrefix = "State:/Network/Interface/";

std::string addressText(const HVXSockAddrWrapper& address) {
  // Zero-filled, so the result is an empty string if inet_ntop fails. Anything not IPv6 is read as
  // IPv4, which holds because copyValue filters by family first.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET6) {
    inet_ntop(AF_INET6, &address.sa6()->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &address.sa4()->sin_addr, text, sizeof text);
  }
  return text;
}

constexpr hvx::LogHandle kNetworkStoreLog = OSLogHandleForTransportCategory("GL");
constexpr int kNetworkStoreMaxDatagramsPerTurn = 64;

}  // namespace

SystemNetworkConfigurationStore::~SystemNetworkConfigurationStore() {
  // The source is released before the close, so that it is not left watching a descriptor number
  // the system may hand out again.
  watch_.reset();
  if (watchFd_ >= 0) ::close(watchFd_);
}

uint64_t SystemNetworkConfigurationStore::addChangeObserver(const std::string& pattern, ChangeHandler handler) {
  if (pattern.empty()) return 0;
  std::lock_guard lock(mutex_);
  // The watch has to run before an observer is recorded. On failure nothing is stored and 0 is
  // returned, and the next call tries again.
  if (!startWatchLocked()) return 0;
  const uint64_t token = nextToken_++;
  observers_[token] = {pattern, std::move(handler)};
  return token;
}

void SystemNetworkConfigurationStore::removeChangeObserver(uint64_t token) {
  std::lock_guard lock(mutex_);
  // Removing the last observer leaves the socket and its watch in place for later ones.
  observers_.erase(token);
}

// The caller holds mutex_, which keeps two first observers from each opening a socket.
bool SystemNetworkConfigurationStore::startWatchLocked() {
  if (watch_) return true;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    QLWarn("network store: no rtnetlink socket (errno=%d)", errno);
    return false;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Joining both groups makes the kernel send a message whenever an IPv4 or IPv6 address is added
  // or removed, without any request.
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    QLWarn("network store: cannot join the address groups (errno=%d)", errno);
    ::close(fd);
    return false;
  }
  std::string error;
  watch_ = ReadSource::createWatchedByQueue(fd, Queue::main(), [this] { readAddressChanges(); }, nullptr, &error);
  // When no source is made, the descriptor still belongs to this method and is closed here;
  // watchFd_ is set only on success, so the destructor does not close it again.
  if (!watch_) {
    QLWarn("network store: cannot watch rtnetlink: %@", error);
    ::close(fd);
    return false;
  }
  watchFd_ = fd;
  return true;
}

void SystemNetworkConfigurationStore::readAddressChanges() {
  // A set, so several messages about one interface and family give one key: three new IPv6
  // addresses on wlan0 report ".../wlan0/IPv6" once.
  std::set<std::string> changed;
  uint8_t buffer[16384];
  // The limit keeps a burst of messages from holding the main queue for long.
  for (int datagram = 0; datagram < kNetworkStoreMaxDatagramsPerTurn; ++datagram) {
    const ssize_t received = ::recv(watchFd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // Ends the turn when the socket has nothing more to read, and on an error too; keys collected
    // so far are still reported.
    if (received <= 0) break;
    for (const RtnetlinkAddress& address : parseRtnetlinkAddressMessages(buffer, static_cast<size_t>(received)).addresses) {
      char name[IF_NAMESIZE] = {};
      // An interface that is already gone has no name to build a key from, so its message is
      // passed over.
      if (!if_indextoname(address.interfaceIndex, name)) continue;
      changed.insert(networkInterfaceStateKey(name, address.family == AF_INET6 ? kNetworkEntityIPv6 : kNetworkEntityIPv4));
    }
  }
  if (changed.empty()) return;
  // Handlers are copied under the lock and called after it is released, so a handler may add or
  // remove observers without locking mutex_ a second time. A handler copied here still runs this
  // turn even if its observer is removed meanwhile.
  std::vector<std::pair<ChangeHandler, std::vector<std::string>>> calls;
  {
    std::lock_guard lock(mutex_);
    for (auto& [token, observer] : observers_) {
      std::vector<std::string> keys;
      for (const std::string& key : changed) {
        if (::fnmatch(observer.pattern.c_str(), key.c_str(), 0) == 0) keys.push_back(key);
      }
      if (!keys.empty()) calls.emplace_back(observer.handler, std::move(keys));
    }
  }
  for (const auto& [handler, keys] : calls) {
    QLLog(kNetworkStoreLog, "network store: %lu changed keys", static_cast<unsigned long>(keys.size()));
    handler(keys);
  }
}

SystemNetworkConfigurationStore::SystemNetworkConfigurationStore(std::shared_ptr<SystemInterfaceProvider> provider)
    : provider_(std::move(provider)) {}

std::shared_ptr<NetworkConfigurationStore> SystemNetworkConfigurationStore::forCurrentRoot() {
  // The factory returns the base type, while the Wi-Fi entity needs kinds(), which only the
  // concrete provider has.
  auto provider = std::dynamic_pointer_cast<SystemInterfaceProvider>(SystemInterfaceProvider::forCurrentRoot());
  return std::make_shared<SystemNetworkConfigurationStore>(std::move(provider));
}

std::optional<hvx::Value> SystemNetworkConfigurationStore::copyValue(const std::string& key) {
  if (!provider_ || key.rfind(kInterfaceStatePrefix, 0) != 0) return std::nullopt;
  const std::string rest = key.substr(kInterfaceStatePrefix.size());
  const size_t slash = rest.find('/');
  // For "wlan0/IPv4" the slash is at 5, giving name "wlan0" and entity "IPv4". A key without an
  // entity or with an empty name has no value; further slashes stay in the entity, which then
  // matches nothing.
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  const std::string name = rest.substr(0, slash);
  const std::string entity = rest.substr(slash + 1);

  if (entity == kNetworkEntityWiFi) {
    auto kinds = provider_->kinds().find(name);
    if (kinds == provider_->kinds().end() || !kinds->second.bssid) return std::nullopt;
    hvx::ValueDictionary wifi;
    wifi.set(std::string(kNetworkBSSIDKey), hvx::Value(*kinds->second.bssid));
    return hvx::Value(std::move(wifi));
  }
  if (entity != kNetworkEntityIPv4 && entity != kNetworkEntityIPv6) return std::nullopt;
  const sa_family_t family = entity == kNetworkEntityIPv4 ? AF_INET : AF_INET6;
  // Goes through the provider, so presented addresses from the interface file appear here just as
  // in the enumeration. The errno is not needed, and interfaceList accepts null for it.
  std::optional<std::vector<InterfaceEntry>> entries = provider_->interfaceList(nullptr);
  if (!entries) return std::nullopt;
  hvx::Value::Array addresses;
  for (const InterfaceEntry& entry : *entries) {
    if (entry.name == name && entry.address && entry.address->family() == family) {
      addresses.push_back(hvx::Value(addressText(*entry.address)));
    }
  }
  // An interface without addresses of this family has no value at all, not a dictionary with an
  // empty list.
  if (addresses.empty()) return std::nullopt;
  hvx::ValueDictionary state;
  state.set(std::string(kNetworkAddressesKey), hvx::Value(std::move(addresses)));
  return hvx::Value(std::move(state));
}

}  // namespace platform
