#pragma once

#include <cstdint>
#include <memory>

// A small growable list of 16-bit values with set semantics, in insertion order; values are
// kept as given (the global link keeps channel numbers in network byte order) and logged with
// their bytes swapped. One thread at a time.
struct HVXSimpleUInt16List {
  int32_t listSize = 0;   // capacity
  int32_t itemCount = 0;
  std::unique_ptr<uint16_t[]> items;
};

// Storage for `capacity` values; on failure (or a negative capacity) an empty list of
// capacity 0.
void HVXSimpleUInt16ListInit(HVXSimpleUInt16List* list, int32_t capacity);
// Frees the storage; capacity and count 0.
void HVXSimpleUInt16ListDestroy(HVXSimpleUInt16List* list);
// Appends a value not yet held; a full list doubles (from capacity 0 it takes 4). A failed
// growth drops the value.
void HVXSimpleUInt16ListAdd(HVXSimpleUInt16List* list, uint16_t value);
// Removes the value, keeping the others' order; nothing when absent.
void HVXSimpleUInt16ListRemove(HVXSimpleUInt16List* list, uint16_t value);
bool HVXSimpleUInt16ListContains(const HVXSimpleUInt16List* list, uint16_t value);
