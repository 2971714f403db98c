#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hvx::delivery {

// The grants of the usage-budget service that are still valid, by identifier list and
// priority. Expired entries go when they are looked up; the map is dropped whenever it becomes
// empty. Any thread: one mutex guards the map, and nothing is called while it is held.
class AdmissionCache {
 public:
  // The key of a list at a priority: each identifier as its length in decimal, ':' and its
  // bytes, in list order, then '#' and the priority in signed decimal. So ["ab","c"] and
  // ["a","bc"] are two keys, and so are the same identifiers in another order
  // (docs/formats.md, "Usage budgets").
  static std::string keyForValuesPriority(const std::vector<std::string>& values, int64_t priority);

  // True when `key` holds an expiry later than `now` (seconds since 2001); otherwise removes
  // the entry (expired or absent) and answers false.
  bool isAllowedAt(const std::string& key, double now);

  // Stores the expiry under `key`, replacing an older one.
  void allowUntil(const std::string& key, double expiry);

  // Forgets every entry.
  void clear();

  // The number of entries, and whether the map exists at all (it exists only while it has
  // entries).
  size_t size() const;
  bool exists() const;
  std::optional<double> expiryForKey(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::map<std::string, double, std::less<>>> allowed_;
};

}  // namespace hvx::delivery
