/*
 * Converts the kinds that need more than a plain cast: sets lose their repeats before travelling,
 * and IPC objects are exchanged for an index into the descriptors.
 */
#include "HVXAgent/core/ipc/ArgumentTraits.h"

#include <utility>

#include "HVXAgent/core/ipc/ValueSetIndex.h"

namespace hvx {

Value ArgumentTraits<ArgumentKind::Set>::toValue(const Held& held, std::vector<UniqueFd>&) {
  // An absent set stays null and does not become an empty array.
  if (!held) return Value();
  ValueSetIndex seen;
  Value::Array unique;
  unique.reserve(held->size());
  for (const Value& element : *held) {
    if (seen.insert(element)) unique.push_back(element);
  }
  return Value(std::move(unique));
}

UniqueFd ArgumentTraits<ArgumentKind::IPCObject>::take(const Value& value, std::vector<UniqueFd>& descriptors) {
  std::optional<Uid> uid = value.uidValue();
  if (!uid || uid->value >= descriptors.size()) return UniqueFd();
  // The emptied slot stays in the vector, so the other uids still index correctly.
  return std::move(descriptors[uid->value]);
}

Value ArgumentTraits<ArgumentKind::IPCObject>::toValue(UniqueFd& held, std::vector<UniqueFd>& descriptors) {
  if (!held.valid()) return Value();
  descriptors.push_back(std::move(held));
  // The index of the descriptor just appended: after two earlier ones it is 2.
  return Value(Uid{descriptors.size() - 1});
}

}  // namespace hvx
