#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The bytes of a ring's slots, mapped for the ring alone. A ring is sized for its longest
// datagram (64 slots of 16 KiB: a megabyte) but mostly carries short ones at the start of each
// slot; mapped pages take memory only once something is written into them, where zero-filled heap
// storage would hold the whole megabyte for every channel end from the start. Reads of a page not
// yet written see zeros, as before. Everything is unmapped when the storage goes.
class SlotStorage {
 public:
  // Throws std::bad_alloc when the bytes cannot be mapped.
  explicit SlotStorage(size_t bytes);
  ~SlotStorage();
  SlotStorage(SlotStorage&& other) noexcept;
  SlotStorage(const SlotStorage&) = delete;
  SlotStorage& operator=(const SlotStorage&) = delete;
  SlotStorage& operator=(SlotStorage&&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform
