/*
 * Maps private anonymous pages for a ring's slots and unmaps them on destruction; a size of zero
 * maps nothing.
 */
#include "platform/nexus/SlotStorage.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace platform {

SlotStorage::SlotStorage(size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(mapped);
}

SlotStorage::~SlotStorage() {
  if (data_) ::munmap(data_, size_);
}

// Leaves the source null and zero-sized, so only the new owner unmaps.
SlotStorage::SlotStorage(SlotStorage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

}  // namespace platform
