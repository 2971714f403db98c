/*
 * Walks a body with an explicit stack instead of recursion, so deep nesting uses heap and not call
 * stack, marking each descriptor a uid names and then looking for one left unmarked.
 */
#include "platform/ipc/DescriptorReferences.h"

#include <vector>

namespace platform {

bool checkDescriptorReferences(const hvx::Value& body, size_t descriptorCount, std::string* error) {
  std::vector<bool> claimed(descriptorCount, false);
  std::vector<const hvx::Value*> pending{&body};
  while (!pending.empty()) {
    const hvx::Value* value = pending.back();
    pending.pop_back();
    if (std::optional<hvx::Uid> uid = value->uidValue()) {
      // Tested before the value is used as an index. With 2 descriptors, uid 2 is refused and uid
      // 1 marks claimed[1]; two uids may name the same descriptor.
      if (uid->value >= descriptorCount) {
        if (error) *error = "uid " + std::to_string(uid->value) + " names no descriptor of the frame";
        return false;
      }
      claimed[uid->value] = true;
    } else if (const hvx::Value::Array* items = value->arrayValue()) {
      for (const hvx::Value& item : *items) pending.push_back(&item);
    } else if (const hvx::ValueDictionary* entries = value->dictionaryValue()) {
      for (const auto& entry : *entries) pending.push_back(&entry.second);
    }
  }
  for (size_t i = 0; i < descriptorCount; ++i) {
    if (!claimed[i]) {
      if (error) *error = "descriptor " + std::to_string(i) + " is named by no uid of the body";
      return false;
    }
  }
  return true;
}

}  // namespace platform
