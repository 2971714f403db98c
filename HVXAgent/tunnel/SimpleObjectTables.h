#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/UniqueFunction.h"

// Small unsorted tables of objects by key, searched linearly: the tunnel's per-packet flow
// lookups (a handful of flows) and its device table. Elements 0..elementCount-1 are in use, in
// no particular order; keys are unique; each element holds a strong reference to its object.
// Lookups allocate nothing and take no reference. Not thread-safe: the transport thread's.

struct SimpleUInt32ToObjectTableElement {
  uint32_t key = 0;
  std::shared_ptr<void> object;
};

struct SimpleStringToObjectTableElement {
  std::string key;  // copied on insertion
  std::shared_ptr<void> object;
};

struct SimpleUInt32ToObjectTable {
  int32_t tableSize = 0;
  SimpleUInt32ToObjectTableElement* elements = nullptr;
  int32_t elementCount = 0;
};

struct SimpleStringToObjectTable {
  int32_t tableSize = 0;
  SimpleStringToObjectTableElement* elements = nullptr;
  int32_t elementCount = 0;
};

// Called for each element: set *stop to end the enumeration, *remove to drop this element. The
// visitor must not insert into or remove from the table itself.
using SimpleUInt32ToObjectTableVisitor =
    hvx::UniqueFunction<void(uint32_t key, const std::shared_ptr<void>& object, bool* stop, bool* remove)>;
using SimpleStringToObjectTableVisitor =
    hvx::UniqueFunction<void(const std::string& key, const std::shared_ptr<void>& object, bool* stop, bool* remove)>;

// An array of `capacity` elements, none in use (a table already holding an array frees it first).
void SimpleUInt32ToObjectTable_Init(SimpleUInt32ToObjectTable* table, int32_t capacity);
// Insert, or replace the object of an existing key in place; a full table doubles its array.
// A table that cannot grow keeps its contents and does not keep `object`.
void SimpleUInt32ToObjectTable_SetObjectForKey(SimpleUInt32ToObjectTable* table, uint32_t key,
                                               std::shared_ptr<void> object);
void* SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(const SimpleUInt32ToObjectTable* table, uint32_t key);
// The object with a reference of the caller's, or none; allocates nothing.
std::shared_ptr<void> SimpleUInt32ToObjectTable_ObjectForKey(const SimpleUInt32ToObjectTable* table, uint32_t key);
void SimpleUInt32ToObjectTable_RemoveObjectForKey(SimpleUInt32ToObjectTable* table, uint32_t key);
void SimpleUInt32ToObjectTable_Enumerate(SimpleUInt32ToObjectTable* table, SimpleUInt32ToObjectTableVisitor visitor);
// Frees the array; the objects still held are released with it.
void SimpleUInt32ToObjectTable_Free(SimpleUInt32ToObjectTable* table);

void SimpleStringToObjectTable_Init(SimpleStringToObjectTable* table, int32_t capacity);
void SimpleStringToObjectTable_SetObjectForKey(SimpleStringToObjectTable* table, std::string_view key,
                                               std::shared_ptr<void> object);
void* SimpleStringToObjectTable_ObjectForKey_NoRetain(const SimpleStringToObjectTable* table, std::string_view key);
void SimpleStringToObjectTable_RemoveObjectForKey(SimpleStringToObjectTable* table, std::string_view key);
void SimpleStringToObjectTable_Enumerate(SimpleStringToObjectTable* table, SimpleStringToObjectTableVisitor visitor);
void SimpleStringToObjectTable_Free(SimpleStringToObjectTable* table);

// Typed lookups for callers that know what the table holds.
template <class T>
std::shared_ptr<T> SimpleUInt32ToObjectTable_RetainedObjectForKeyAs(const SimpleUInt32ToObjectTable* table,
                                                                    uint32_t key) {
  return std::static_pointer_cast<T>(SimpleUInt32ToObjectTable_ObjectForKey(table, key));
}
template <class T>
T* SimpleUInt32ToObjectTable_ObjectForKeyAs(const SimpleUInt32ToObjectTable* table, uint32_t key) {
  return static_cast<T*>(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(table, key));
}
template <class T>
T* SimpleStringToObjectTable_ObjectForKeyAs(const SimpleStringToObjectTable* table, std::string_view key) {
  return static_cast<T*>(SimpleStringToObjectTable_ObjectForKey_NoRetain(table, key));
}
