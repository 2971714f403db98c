#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// The ID-status query controller: the persisted cache of ID statuses per query service and URI,
// with lookups through the peer-ID manager. Any queue; the cache is guarded by its lock.
class HVXIDStatusQueryController : public hvx::SharedInstance<HVXIDStatusQueryController> {
 public:
  // (status updates {query service: {URI: integer status}}, from-URI, query service, success,
  // error or none). Called on the main queue.
  using IDStatusCompletion = std::function<void(const hvx::Value& updates, const std::string& fromURI,
                                                const std::string& service, bool success,
                                                const std::optional<HVXError>& error)>;

  virtual ~HVXIDStatusQueryController() = default;

  // Answers from the cache and, where needed and allowed, by a lookup. `completion` is called
  // once per request: at once for a refused request (no updates, success false) and for an
  // answer from the cache, else when the lookup ends. `identity` is the sender's registration
  // certificate (data).
  virtual void requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
      const std::vector<std::string>& IDs, const hvx::Value& identity, const std::string& fromURI,
      const std::string& service, bool lightQuery, bool allowQuery, IDStatusCompletion completion) = 0;

  // The cached status of a URI (the controller's default, 0 unknown, when none); never queries.
  virtual int64_t cachedIDStatusForIDFromURIFromService(const std::string& ID, const std::string& fromURI,
                                                        const std::string& service) = 0;

  // A copy {service: {URI: integer status}} of the cache of one service; none for an empty name.
  virtual std::optional<hvx::Value> currentCacheForService(const std::string& service) = 0;

  // Stores a status (the URI normalised) as a successful lookup; the status-change callbacks
  // are not told.
  virtual void setCachedIDStatusForIDFromURIFromService(int64_t status, const std::string& ID,
                                                        const std::string& fromURI,
                                                        const std::string& service) = 0;

  // Keeps `completion` under the identifier (replacing an earlier one) and calls it for every
  // finished ID query and every request answered from the cache; nothing is kept without an
  // identifier or a callback. Errors it is given carry no sender certificate.
  virtual void addCompletionBlockForUniqueIdentifier(IDStatusCompletion completion,
                                                     const std::optional<std::string>& uniqueIdentifier) = 0;
  // Drops the callback kept under the identifier.
  virtual void removeCompletionBlockForUniqueIdentifier(const std::optional<std::string>& uniqueIdentifier) = 0;

  // Cancels the pending purge, loads the cache when needed and deletes its entries.
  virtual void clearCache() = 0;
};
