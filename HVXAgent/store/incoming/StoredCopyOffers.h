#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace hvx::store {

// Which stored incoming copies were handed to clients and may be offered again. An incoming
// message's event needs no acknowledgement to leave the broadcast queue, so a client that got it
// and went away without acknowledging it leaves its stored copy behind; the copy is offered
// again to the next client of its service that sets up once every client of the service that
// could have received it has gone (the service was left without clients after the hand-over).
// A copy taken for offering is forgotten until it is handed on again, so it is never offered
// twice at the same time; copies never handed on (waiting for the first unlock, for the end of
// a drain of the server's storage, or still on their way) are not known here at all.
// At most kMaxCopies copies are remembered, the oldest hand-over forgotten first (the start-up
// replay still offers such a copy). Any thread.
class StoredCopyOffers {
 public:
  static constexpr size_t kMaxCopies = 5000;

  // The copy `storageGuid` of a message of service `service` (an identifier) was handed to the
  // clients of the service present now.
  void noteHandedOn(const std::string& service, const std::string& storageGuid);

  // The last client of each of `services` has gone.
  void noteServicesLeftWithoutClients(const std::set<std::string>& services);

  // The copies of `services` to offer to a client that set up for them: those handed on before
  // their service was last left without clients. They are forgotten here until handed on again.
  std::set<std::string> takeCopiesToOfferAgain(const std::set<std::string>& services);

  size_t size() const;

 private:
  struct Copy {
    std::string service;
    uint64_t vacanciesAtHandOver = 0;  // the service's vacancy count when it was handed on
    uint64_t order = 0;                // hand-over order, the key in byOrder_
  };

  void eraseLocked(std::unordered_map<std::string, Copy>::iterator copy);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Copy> copies_;        // by storage GUID
  std::map<uint64_t, std::string> byOrder_;             // hand-over order -> storage GUID
  std::unordered_map<std::string, uint64_t> vacancies_;  // service -> times it was left without clients
  uint64_t nextOrder_ = 0;
};

}  // namespace hvx::store
