/*
 * Decides whether the values of one call fit the kinds its operation declares, and words the first
 * mismatch as a refusal. checkCallArguments compares the counts, then takes the arguments in
 * order, settling null itself and passing each other value to kindFault. The list of claimed uids
 * lives across that loop, which is how a descriptor named by two arguments is caught at the second
 * one. Kinds that hold nested values are also searched by containsUid.
 */
#include "HVXAgent/core/ipc/ArgumentChecker.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "HVXAgent/core/ipc/ValueSetIndex.h"
#include "platform/error/HVXError.h"

namespace hvx {
namespace {

// True when a uid is nested anywhere in `value` (the value itself included). Uids index the
// message's descriptors and belong only in IPC-object arguments. Walks without recursion.
bool containsUid(const Value& value) {
  // An explicit stack, so deeply nested input grows this vector and not the call stack. The
  // pointers lead into `value`, which must stay unchanged during the walk.
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value* next = pending.back();
    pending.pop_back();
    switch (next->kind()) {
      case Value::Kind::Uid:
        return true;
      case Value::Kind::Array:
        for (const Value& item : *next->arrayValue()) pending.push_back(&item);
        break;
      case Value::Kind::Dictionary:
        for (const ValueDictionary::Entry& entry : *next->dictionaryValue()) pending.push_back(&entry.second);
        break;
      // Other kinds end their branch here. A new kind that can hold values needs its own case, or
      // uids inside it would go unnoticed.
      default:
        break;
    }
  }
  return false;
}

bool isInteger(const Value& value) { return value.kind() == Value::Kind::Integer; }

// Why `value` is not an argument of `kind` (empty when it is). Null is dealt with by the caller.
std::string kindFault(ArgumentKind kind, const Value& value, size_t descriptorCount, std::vector<uint64_t>& claimed) {
  const std::string expected = std::string("expected ") + argumentKindName(kind) + ", got " +
                               Value::kindName(value.kind());
  switch (kind) {
    // A URL is checked only for being a string; its syntax is not looked at.
    case ArgumentKind::String:
    case ArgumentKind::URL:
      return value.stringValue() ? "" : expected;
    case ArgumentKind::Data:
      return value.dataValue() ? "" : expected;
    case ArgumentKind::Dictionary:
      if (!value.dictionaryValue()) return expected;
      return containsUid(value) ? "a uid inside a dictionary" : "";
    case ArgumentKind::List:
      if (!value.arrayValue()) return expected;
      return containsUid(value) ? "a uid inside a list" : "";
    case ArgumentKind::Set: {
      if (!value.arrayValue()) return expected;
      if (containsUid(value)) return "a uid inside a set";
      ValueSetIndex seen;
      for (const Value& element : *value.arrayValue()) {
        // insert is false for an element equal to an earlier one, so [1, 2, 1] is refused at its
        // third element.
        if (!seen.insert(element)) return "a set with an element twice";
      }
      return "";
    }
    case ArgumentKind::Number:
      return isInteger(value) || value.kind() == Value::Kind::Double || value.kind() == Value::Kind::Bool ? ""
                                                                                                        : expected;
    case ArgumentKind::Error:
      if (!value.dictionaryValue()) return expected;
      if (!HVXError::fromDictionaryRepresentation(value)) return "an error dictionary without domain or code";
      return containsUid(value) ? "a uid inside an error" : "";
    case ArgumentKind::IPCObject: {
      std::optional<Uid> uid = value.uidValue();
      if (!uid) return expected;
      // Uids count from 0: with 2 descriptors, 0 and 1 pass and 2 is refused as "descriptor 2 of
      // 2". Without descriptors every uid is refused.
      if (uid->value >= descriptorCount) {
        return "descriptor " + std::to_string(uid->value) + " of " + std::to_string(descriptorCount);
      }
      // ArgumentTraits' take moves a descriptor out of the call, so a second argument with the
      // same uid could not receive it too.
      if (std::find(claimed.begin(), claimed.end(), uid->value) != claimed.end()) {
        return "descriptor " + std::to_string(uid->value) + " claimed twice";
      }
      claimed.push_back(uid->value);
      return "";
    }
    case ArgumentKind::Bool:
    case ArgumentKind::BoolByReference:
      return value.kind() == Value::Kind::Bool ? "" : expected;
    case ArgumentKind::Int32:
      if (!isInteger(value)) return expected;
      // as is empty when the number does not fit, so 2147483648 is refused here and never wrapped
      // to a negative.
      return value.as<int32_t>() ? "" : "an integer outside the int32 range";
    case ArgumentKind::UInt32:
      if (!isInteger(value)) return expected;
      return value.as<uint32_t>() ? "" : "an integer outside the uint32 range";
    case ArgumentKind::Int64:
      if (!isInteger(value)) return expected;
      return value.as<int64_t>() ? "" : "an integer outside the int64 range";
    // Integers are not widened: 3 is refused where 3.0 passes, unlike for Number, which takes
    // both.
    case ArgumentKind::Double:
      return value.kind() == Value::Kind::Double ? "" : expected;
  }
  // Reached only by a `kind` that is none of the enumerators; it is refused, not let through.
  return expected;
}

}  // namespace

ArgumentCheckResult checkCallArguments(const ProtocolOperation& operation, const Value::Array& arguments,
                                       size_t descriptorCount) {
  ArgumentCheckResult result;
  const std::string selector(operation.selector);
  // Must come before the loop, which uses one index for both lists.
  if (arguments.size() != operation.arguments.size()) {
    result.refusal = "\"" + selector + "\" takes " + std::to_string(operation.arguments.size()) +
                     " arguments, got " + std::to_string(arguments.size());
    return result;
  }
  std::vector<uint64_t> claimed;  // uids of the IPC-object arguments so far
  for (size_t i = 0; i < arguments.size(); ++i) {
    const ArgumentKind kind = operation.arguments[i];
    const Value& value = arguments[i];
    std::string fault;
    // Null never reaches kindFault. A null IPC object therefore claims no descriptor.
    if (value.isNull()) {
      if (!argumentKindMayBeNull(kind)) fault = std::string("null for ") + argumentKindName(kind);
    } else {
      fault = kindFault(kind, value, descriptorCount, claimed);
    }
    if (!fault.empty()) {
      // Positions in the text count from 1. The first fault ends the check, with
      // claimedDescriptorCount still 0.
      result.refusal = "argument " + std::to_string(i + 1) + " of \"" + selector + "\": " + fault;
      return result;
    }
  }
  // May be lower than descriptorCount: descriptors that no argument claims are not refused here.
  result.claimedDescriptorCount = claimed.size();
  return result;
}

}  // namespace hvx
