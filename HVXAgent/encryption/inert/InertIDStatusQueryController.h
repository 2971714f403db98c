/*
 * Answers ID-status lookups as a cache that stays empty: what is set is not kept, and what is read
 * is 0 or none. Requests that carry a completion are answered through the main queue, after the
 * requesting call has posted the block.
 */
#pragma once

#include <utility>

#include "HVXAgent/encryption/api/HVXIDStatusQueryController.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "platform/runtime/Queue.h"

namespace hvx::encryption {

// Stands in for the ID-status query controller: an empty cache that never queries. A request
// is answered once, on the main queue, with no updates and success false; kept callbacks are
// dropped.
class InertIDStatusQueryController final : public ::HVXIDStatusQueryController {
 public:
  void requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
      const std::vector<std::string>&, const Value&, const std::string& fromURI, const std::string& service, bool,
      bool, IDStatusCompletion completion) override {
    logNotYetAvailable("HVXIDStatusQueryController", "requestIDStatusForIDs");
    if (!completion) return;
    // The two strings come in by reference and are captured as copies, because the block may run
    // after the caller's strings are gone.
    platform::Queue::main().async([completion = std::move(completion), fromURI, service] {
      // The updates are an empty dictionary, not an absent value, so a receiver can walk them
      // without a special case. The false beside them tells this apart from a query that succeeded
      // and found nothing.
      completion(Value(ValueDictionary{}), fromURI, service, false, std::nullopt);
    });
  }
  int64_t cachedIDStatusForIDFromURIFromService(const std::string&, const std::string&, const std::string&) override {
    logNotYetAvailable("HVXIDStatusQueryController", "cachedIDStatusForID");
    // A status stored through setCachedIDStatusForIDFromURIFromService does not show up here: the
    // answer stays 0 for each ID.
    return 0;
  }
  std::optional<Value> currentCacheForService(const std::string&) override {
    logNotYetAvailable("HVXIDStatusQueryController", "currentCacheForService");
    return std::nullopt;
  }
  void setCachedIDStatusForIDFromURIFromService(int64_t, const std::string&, const std::string&,
                                                const std::string&) override {
    logNotYetAvailable("HVXIDStatusQueryController", "setCachedIDStatus");
  }
  void addCompletionBlockForUniqueIdentifier(IDStatusCompletion, const std::optional<std::string>&) override {
    logNotYetAvailable("HVXIDStatusQueryController", "addCompletionBlock");
  }
  // Nothing was kept by addCompletionBlockForUniqueIdentifier, so there is nothing to remove and
  // no need to log.
  void removeCompletionBlockForUniqueIdentifier(const std::optional<std::string>&) override {}
  void clearCache() override { logNotYetAvailable("HVXIDStatusQueryController", "clearCache"); }
};

}  // namespace hvx::encryption
