/*
 * Packs the parts of an admin access token answer into the array given to the client, which holds
 * either nothing or a single dictionary.
 */
#include "HVXAgent/requests/DomovaTokenResults.h"

#include "platform/value/ValueDictionary.h"

namespace hvx::requests {

hvx::Value::Array domovaAdminAccessTokensResult(const std::optional<std::string>& accessoryID,
                                                const std::optional<hvx::Data>& token,
                                                const std::optional<int64_t>& expiry) {
  hvx::Value::Array result;
  if (!accessoryID || !token) return result;
  hvx::ValueDictionary entry;
  entry.set("accessory-id", hvx::Value(*accessoryID));
  entry.set("access-token", hvx::Value(*token));
  // Without an expiry the key is left out, so a reader must test for it.
  if (expiry) entry.set("expiry", hvx::Value(*expiry));
  result.emplace_back(std::move(entry));
  return result;
}

}  // namespace hvx::requests
