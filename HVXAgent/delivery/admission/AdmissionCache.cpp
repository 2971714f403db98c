/*
 * Remembers until when each key may pass, behind one mutex. A grant enters through allowUntil and
 * is found again by isAllowedAt, both under the text that keyForValuesPriority builds. The first
 * grant creates the map; clear, or the lookup that removes the last entry, drops it.
 */
#include "HVXAgent/delivery/admission/AdmissionCache.h"

namespace hvx::delivery {

std::string AdmissionCache::keyForValuesPriority(const std::vector<std::string>& values, int64_t priority) {
  std::string key;
  for (const std::string& value : values) {
    // The length prefix keeps item boundaries apart: ["ab","c"] at 200 gives 2:ab1:c#200, while
    // ["a","bc"] gives 1:a2:bc#200.
    key += std::to_string(value.size());
    key += ':';
    key += value;
  }
  key += '#';
  key += std::to_string(priority);
  return key;
}

bool AdmissionCache::isAllowedAt(const std::string& key, double now) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!allowed_) return false;
  auto entry = allowed_->find(key);
  // The expiry is exclusive: with expiry 100 and now 100 the difference is 0, so the entry goes.
  if (entry != allowed_->end() && entry->second - now > 0) return true;
  if (entry != allowed_->end()) allowed_->erase(entry);
  if (allowed_->empty()) allowed_.reset();
  return false;
}

void AdmissionCache::allowUntil(const std::string& key, double expiry) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!allowed_) allowed_.emplace();
  (*allowed_)[key] = expiry;
}

void AdmissionCache::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  allowed_.reset();
}

size_t AdmissionCache::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return allowed_ ? allowed_->size() : 0;
}

bool AdmissionCache::exists() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return allowed_.has_value();
}

// Gives the stored expiry even when it has passed, since a read here removes nothing.
std::optional<double> AdmissionCache::expiryForKey(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!allowed_) return std::nullopt;
  auto entry = allowed_->find(key);
  if (entry == allowed_->end()) return std::nullopt;
  return entry->second;
}

}  // namespace hvx::delivery
