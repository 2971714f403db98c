/*
 * Remembers which stored copies were handed to clients and picks those to offer again, by
 * comparing counters instead of tracking clients. Each copy keeps its service's vacancy count from
 * the moment of hand-over; once the current count is higher, the service has been without clients
 * since. copies_ and byOrder_ describe the same copies and change together under mutex_.
 */
#include "HVXAgent/store/incoming/StoredCopyOffers.h"

#include <vector>

namespace hvx::store {

// The caller holds mutex_. The order entry goes first because its key is read through the
// iterator, which erasing the copy invalidates.
void StoredCopyOffers::eraseLocked(std::unordered_map<std::string, Copy>::iterator copy) {
  byOrder_.erase(copy->second.order);
  copies_.erase(copy);
}

void StoredCopyOffers::noteHandedOn(const std::string& service, const std::string& storageGuid) {
  if (service.empty() || storageGuid.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy handed on again starts afresh, with a new order and the current vacancy count.
  if (auto known = copies_.find(storageGuid); known != copies_.end()) eraseLocked(known);
  const auto vacancies = vacancies_.find(service);
  Copy copy{service, vacancies == vacancies_.end() ? 0 : vacancies->second, nextOrder_++};
  byOrder_.emplace(copy.order, storageGuid);
  copies_.emplace(storageGuid, std::move(copy));
  while (copies_.size() > kMaxCopies) {
    auto oldest = copies_.find(byOrder_.begin()->second);
    eraseLocked(oldest);
  }
}

void StoredCopyOffers::noteServicesLeftWithoutClients(const std::set<std::string>& services) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& service : services) ++vacancies_[service];
}

std::set<std::string> StoredCopyOffers::takeCopiesToOfferAgain(const std::set<std::string>& services) {
  std::set<std::string> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> guids;
  for (const auto& [guid, copy] : copies_) {
    if (!services.count(copy.service)) continue;
    const auto vacancies = vacancies_.find(copy.service);
    // A copy handed on at count 2 stays while the count is 2 and is taken at 3.
    if (vacancies != vacancies_.end() && vacancies->second > copy.vacanciesAtHandOver) guids.push_back(guid);
  }
  // Erased in a second pass, since erasing inside the loop over copies_ would invalidate its
  // iterator.
  for (const std::string& guid : guids) {
    eraseLocked(copies_.find(guid));
    taken.insert(guid);
  }
  return taken;
}

size_t StoredCopyOffers::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copies_.size();
}

}  // namespace hvx::store
