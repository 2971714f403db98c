/*
 * Implements small tables from a number or a string to a shared object, as unsorted arrays
 * searched from the front. Both public families are thin wrappers over the same templates, so a
 * change to a template affects both. Init must come first and Free last; in between, the live
 * elements fill slots 0 to elementCount - 1 without gaps, which lookup, growth and removal all
 * depend on. Nothing here locks.
 */
#include "HVXAgent/tunnel/SimpleObjectTables.h"

#include <new>
#include <utility>

#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kSimpleObjectTablesLog = OSLogHandleForTransportCategory("UTun");

// The two overloads let the shared templates log either kind of key.
std::string keyText(uint32_t key) { return std::to_string(key); }
std::string keyText(std::string_view key) { return std::string(key); }

// "Empty" here means that there is no array, before Init, after Free or after a failed allocation.
// A table with an array but zero entries passes.
template <class Table>
bool tableIsEmpty(const Table* table, const char* operation) {
  if (table->elements) return false;
  QLLog(kSimpleObjectTablesLog, "%s: table empty", operation);
  return true;
}

template <class Table>
void initTable(Table* table, int32_t capacity) {
  // The pointer must be null or come from an earlier Init, as the old array is freed first;
  // initialising again drops the objects held.
  delete[] table->elements;
  using Element = std::remove_pointer_t<decltype(table->elements)>;
  // At least one slot is needed, because growth doubles the size and twice zero would stay zero.
  table->tableSize = capacity > 0 ? capacity : 1;
  table->elements = new (std::nothrow) Element[static_cast<size_t>(table->tableSize)];
  if (!table->elements) table->tableSize = 0;
  table->elementCount = 0;
}

// A linear search, so its cost grows with the entry count. It returns -1 when the key is absent.
template <class Table, class Key>
int32_t indexOfKey(const Table* table, const Key& key) {
  for (int32_t i = 0; i < table->elementCount; ++i) {
    if (table->elements[i].key == key) return i;
  }
  return -1;
}

template <class Table, class Key>
void setObjectForKey(Table* table, const Key& key, std::shared_ptr<void> object, const char* operation) {
  if (tableIsEmpty(table, operation)) return;
  const int32_t found = indexOfKey(table, key);
  if (found >= 0) {
    // An existing key keeps its slot and the table releases its hold on the old object.
    table->elements[found].object = std::move(object);
    return;
  }
  if (table->elementCount == table->tableSize) {
    using Element = std::remove_pointer_t<decltype(table->elements)>;
    // The doubling is done in 64 bits so it cannot overflow: a table of 1073741824 slots gives
    // 2147483648, which exceeds INT32_MAX and is refused with the old table left intact.
    const int64_t grown = static_cast<int64_t>(table->tableSize) * 2;
    Element* larger = grown <= INT32_MAX ? new (std::nothrow) Element[static_cast<size_t>(grown)] : nullptr;
    if (!larger) {
      QLWarn(kSimpleObjectTablesLog, "%s: can't grow table of %d to add key %@", operation, table->tableSize,
             keyText(key));
      return;  // `object` goes with this call: the table does not keep it
    }
    // The entries are moved into the new array before the old one is deleted, so the objects stay
    // held throughout.
    for (int32_t i = 0; i < table->elementCount; ++i) larger[i] = std::move(table->elements[i]);
    delete[] table->elements;
    table->elements = larger;
    table->tableSize = static_cast<int32_t>(grown);
  }
  auto& element = table->elements[table->elementCount];
  element.key = Key(key);
  element.object = std::move(object);
  ++table->elementCount;
}

// Fills the gap with the last element, so removal needs no shifting but does not keep the order:
// removing B from A B C D leaves A D C. The count comes by pointer so that enumerate() can pass
// its own.
template <class Table>
void removeAt(Table* table, int32_t index, int32_t* count) {
  auto& last = table->elements[*count - 1];
  // When the last element is the one removed, moving it onto itself is skipped.
  if (index != *count - 1) {
    table->elements[index] = std::move(last);
  }
  // Resetting the vacated slot releases the object now; otherwise an unused slot could keep it
  // alive.
  last = {};
  --*count;
}

template <class Table, class Key>
void removeObjectForKey(Table* table, const Key& key, const char* operation) {
  if (tableIsEmpty(table, operation)) return;
  const int32_t found = indexOfKey(table, key);
  if (found < 0) {
    QLLog(kSimpleObjectTablesLog, "%s: key %@ not found", operation, keyText(key));
    return;
  }
  removeAt(table, found, &table->elementCount);
}

// Visits the entries and lets the visitor stop the walk or have the current entry removed. Setting
// both flags removes the entry and then stops.
template <class Table, class Visitor>
void enumerate(Table* table, Visitor& visitor) {
  if (!table->elements) return;
  // The walk keeps its own count and stores it only at the end, so a visitor must remove through
  // its flag and not call the table's set, remove or free functions.
  int32_t count = table->elementCount;
  bool stop = false;
  bool removed = false;
  int32_t i = 0;
  while (i < count && !stop) {
    bool remove = false;
    visitor(table->elements[i].key, table->elements[i].object, &stop, &remove);
    if (remove) {
      // The index stays put because the last element has moved into this slot and is still
      // unvisited. Removing A from A B C visits C next, then B.
      removeAt(table, i, &count);
      removed = true;
    } else {
      ++i;
    }
  }
  if (removed) table->elementCount = count;
}

// Deleting the array releases the objects it holds. Clearing the fields lets the table be freed
// again or initialised anew.
template <class Table>
void freeTable(Table* table) {
  delete[] table->elements;
  table->elements = nullptr;
  table->tableSize = 0;
  table->elementCount = 0;
}

}  // namespace

void SimpleUInt32ToObjectTable_Init(SimpleUInt32ToObjectTable* table, int32_t capacity) { initTable(table, capacity); }

void SimpleUInt32ToObjectTable_SetObjectForKey(SimpleUInt32ToObjectTable* table, uint32_t key,
                                               std::shared_ptr<void> object) {
  setObjectForKey(table, key, std::move(object), "SimpleUInt32ToObjectTable_SetObjectForKey");
}

// The raw pointer does not keep the object alive; it is good only while the table or another owner
// holds it. Null means no array, no such key or a stored null.
void* SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(const SimpleUInt32ToObjectTable* table, uint32_t key) {
  if (tableIsEmpty(table, "SimpleUInt32ToObjectTable_ObjectForKey_NoRetain")) return nullptr;
  const int32_t found = indexOfKey(table, key);
  return found >= 0 ? table->elements[found].object.get() : nullptr;
}

// Returns a share in the ownership, so the object outlives a later removal from the table.
std::shared_ptr<void> SimpleUInt32ToObjectTable_ObjectForKey(const SimpleUInt32ToObjectTable* table, uint32_t key) {
  if (tableIsEmpty(table, "SimpleUInt32ToObjectTable_ObjectForKey")) return nullptr;
  const int32_t found = indexOfKey(table, key);
  return found >= 0 ? table->elements[found].object : nullptr;
}

void SimpleUInt32ToObjectTable_RemoveObjectForKey(SimpleUInt32ToObjectTable* table, uint32_t key) {
  removeObjectForKey(table, key, "SimpleUInt32ToObjectTable_RemoveObjectForKey");
}

void SimpleUInt32ToObjectTable_Enumerate(SimpleUInt32ToObjectTable* table, SimpleUInt32ToObjectTableVisitor visitor) {
  if (visitor) enumerate(table, visitor);
}

void SimpleUInt32ToObjectTable_Free(SimpleUInt32ToObjectTable* table) { freeTable(table); }

void SimpleStringToObjectTable_Init(SimpleStringToObjectTable* table, int32_t capacity) { initTable(table, capacity); }

void SimpleStringToObjectTable_SetObjectForKey(SimpleStringToObjectTable* table, std::string_view key,
                                               std::shared_ptr<void> object) {
  setObjectForKey(table, key, std::move(object), "SimpleStringToObjectTable_SetObjectForKey");
}

// As with the numeric table, the caller gets no ownership and must not keep the pointer past the
// entry's removal or replacement unless something else holds the object.
void* SimpleStringToObjectTable_ObjectForKey_NoRetain(const SimpleStringToObjectTable* table, std::string_view key) {
  if (tableIsEmpty(table, "SimpleStringToObjectTable_ObjectForKey_NoRetain")) return nullptr;
  const int32_t found = indexOfKey(table, key);
  return found >= 0 ? table->elements[found].object.get() : nullptr;
}

void SimpleStringToObjectTable_RemoveObjectForKey(SimpleStringToObjectTable* table, std::string_view key) {
  removeObjectForKey(table, key, "SimpleStringToObjectTable_RemoveObjectForKey");
}

void SimpleStringToObjectTable_Enumerate(SimpleStringToObjectTable* table, SimpleStringToObjectTableVisitor visitor) {
  // An empty visitor makes this a no-op.
  if (visitor) enumerate(table, visitor);
}

void SimpleStringToObjectTable_Free(SimpleStringToObjectTable* table) { freeTable(table); }
