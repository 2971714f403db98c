// Feeds a query's response identities ({uri: {"identities": [device, ...]}}, any shape a server
// may send) to the peer-ID cache, URI by URI, as the query handling does, and then reads the
// cache back. Whatever is stored must keep the entry's lists parallel, store only devices with
// a push token, a session token and usable times, and survive every lookup and forget.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/peers/PeerResponseDevice.h"
#include "fuzz/support/PrepareProcess.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/runtime/Clock.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using Manager = hvx::encryption::HVXPeerIDManager;

constexpr const char* kFrom = "mailto:me@example.com";
constexpr size_t kMaxURIsPerInput = 16;

Manager& manager() {
  static std::shared_ptr<Manager> instance = [] {
    hvx::fuzz::prepareProcess();
    // A root of its own, removed when the fuzzer exits (after the manager made on it).
    static const hvx::test::TemporaryRoot root("hvx-peer-identity-fuzz");
    return Manager::initWithMessageDeliveryDualMessageDelivery(
        std::make_shared<hvx::delivery::RecordingMessageDelivery>(), nullptr);
  }();
  return *instance;
}

void checkEntry(const hvx::encryption::PeerURIEntry& entry) {
  const size_t devices = entry.deviceCount();
  if (devices == 0 || entry.sessionTokens.size() != devices || entry.clientData.size() != devices ||
      entry.refreshDates.size() != devices || entry.expireDates.size() != devices) {
    std::abort();
  }
  const double latest = platform::Clock::now() + hvx::encryption::kMaxPeerTokenSeconds + 1;
  for (size_t i = 0; i < devices; ++i) {
    if (!(entry.expireDates[i].secondsSince2001 <= latest) || !(entry.refreshDates[i].secondsSince2001 <= latest)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Manager& cache = manager();
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const hvx::ValueDictionary* answers = decoded.value->dictionaryValue();
  std::vector<std::string> uris;
  if (answers) {
    for (const auto& [uri, record] : *answers) {
      if (uris.size() == kMaxURIsPerInput) break;
      uris.push_back(uri);
    }
  }
  // The messaging service needs a key on each device; another service does not. The sender's
  // own URI keeps disaster-mode tokens.
  for (const char* service : {"com.vexlo.torvik", "com.vexlo.pellux"}) {
    for (const std::string& uri : uris) {
      for (const std::string& from : {std::string(kFrom), uri}) {
        const bool stored = cache._setIdentityInfoForURIFromURIService(*decoded.value, uri, from, service);
        const hvx::encryption::PeerURIEntry* entry = cache.entryForTesting(uri, from, service);
        if (stored && !entry) std::abort();
        if (entry) checkEntry(*entry);
      }
    }
    // Token destinations and plain ones alike.
    std::vector<std::string> destinations = uris;
    destinations.push_back("token:00FF/" + (uris.empty() ? std::string() : uris.front()));
    (void)cache.sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
        destinations, kFrom, service, hvx::Value(), false, true);
    (void)cache.hasPeerTokensForURIsFromURIService(destinations, kFrom, service);
    (void)cache.activeURIsFromURIService(kFrom, service);
    for (const std::string& uri : uris) {
      for (const hvx::Data& token : cache.peerTokensForURIFromURIServiceFullyRemoveSelf(uri, kFrom, service, false)) {
        (void)cache.shouldShowPeerErrorsForPushTokenFromURIService(uri, token, kFrom, service);
        cache.notePeerTokenForURIFromURIService(token, uri, kFrom, service);
      }
      (void)cache.timeToCacheURIFromURIServiceForStatus(uri, kFrom, service, 1);
      cache.forgetPeerTokensForURIFromURIService(uri, kFrom, service);
      if (cache.entryForTesting(uri, kFrom, service)) std::abort();
    }
  }
  cache.clearCache();
  return 0;
}
