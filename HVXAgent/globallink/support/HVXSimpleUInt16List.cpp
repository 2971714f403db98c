/*
 * Keeps distinct 16-bit values in one heap array, found by linear search. Add and Remove keep the
 * used values packed at the front, in the first itemCount slots, while listSize tracks what is
 * allocated.
 */
#include "HVXAgent/globallink/support/HVXSimpleUInt16List.h"

#include <algorithm>
#include <new>

#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kSimpleUInt16ListLog = OSLogHandleForTransportCategory("GL");
constexpr int32_t kSimpleUInt16ListMinimumGrowth = 4;

// Swaps the bytes for the log only: 0x0140 prints as 4001. The outer cast drops the bits the shift
// pushes above 16.
unsigned simpleUInt16ListShown(uint16_t value) { return static_cast<unsigned>(static_cast<uint16_t>(value << 8 | value >> 8)); }

}  // namespace

void HVXSimpleUInt16ListInit(HVXSimpleUInt16List* list, int32_t capacity) {
  if (!list) return;
  list->items.reset(capacity > 0 ? new (std::nothrow) uint16_t[static_cast<size_t>(capacity)] : nullptr);
  if (capacity > 0 && !list->items) {
    QLLog(kSimpleUInt16ListLog, "HVXSimpleUInt16List: failed to initialize.");
  }
  // Capacity follows the storage and not the request, so after a failed allocation the next Add
  // tries again with 4 slots.
  list->listSize = list->items ? capacity : 0;
  list->itemCount = 0;
}

void HVXSimpleUInt16ListDestroy(HVXSimpleUInt16List* list) {
  if (!list) return;
  list->items.reset();
  list->listSize = 0;
  list->itemCount = 0;
  QLLog(kSimpleUInt16ListLog, "HVXSimpleUInt16List: list destroyed.");
}

bool HVXSimpleUInt16ListContains(const HVXSimpleUInt16List* list, uint16_t value) {
  if (!list || !list->items) return false;
  // Searches used slots only, since those past itemCount are uninitialized.
  return std::find(list->items.get(), list->items.get() + list->itemCount, value) != list->items.get() + list->itemCount;
}

void HVXSimpleUInt16ListAdd(HVXSimpleUInt16List* list, uint16_t value) {
  if (!list) return;
  if (HVXSimpleUInt16ListContains(list, value)) {
    QLLog(kSimpleUInt16ListLog, "HVXSimpleUInt16List: item %04x is already in the list, ignore.", simpleUInt16ListShown(value));
    return;
  }
  if (list->itemCount >= list->listSize) {
    const int32_t grown = list->listSize > 0 ? list->listSize * 2 : kSimpleUInt16ListMinimumGrowth;
    std::unique_ptr<uint16_t[]> storage(new (std::nothrow) uint16_t[static_cast<size_t>(grown)]);
    if (!storage) {
      QLLog(kSimpleUInt16ListLog, "HVXSimpleUInt16List: failed to realloc list.");
      return;
    }
    // Copied before the move below, which frees the old array. From capacity 0 the count is 0 and
    // nothing is copied.
    std::copy(list->items.get(), list->items.get() + list->itemCount, storage.get());
    QLLog(kSimpleUInt16ListLog, "HVXSimpleUInt16List: list size changed from %d to %d.", list->listSize, grown);
    list->items = std::move(storage);
    list->listSize = grown;
  }
  list->items[static_cast<size_t>(list->itemCount++)] = value;
}

void HVXSimpleUInt16ListRemove(HVXSimpleUInt16List* list, uint16_t value) {
  if (!list || !list->items) return;
  uint16_t* end = list->items.get() + list->itemCount;
  uint16_t* found = std::find(list->items.get(), end, value);
  if (found == end) {
    QLLog(kSimpleUInt16ListLog, "HVXSimpleUInt16List: cannot find item %04x.", simpleUInt16ListShown(value));
    return;
  }
  // Closes the gap by shifting the tail down one slot: removing 7 from 5, 7, 9 leaves 5, 9.
  std::copy(found + 1, end, found);
  --list->itemCount;
}
