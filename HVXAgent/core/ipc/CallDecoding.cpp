/*
 * Turns a received message into a DecodedCall or a refusal text. decodeCall tests the message's
 * shape first, then looks the selector up in the table, and only then has checkCallArguments
 * compare the arguments with the operation found. decodeDescriptorHandOver starts from a
 * differently shaped message, builds the argument list itself and joins the same check.
 */
#include "HVXAgent/core/ipc/CallDecoding.h"

#include <string_view>
#include <utility>

#include "HVXAgent/core/ipc/ArgumentChecker.h"
#include "HVXAgent/core/ipc/CallKeys.h"

namespace hvx {
namespace {

// Text from outside quoted in a refusal, cut so that a refusal stays one short log line.
std::string quotedRefusalText(std::string_view text) {
  constexpr size_t kLimit = 64;
  std::string out;
  // Room for the 64 bytes kept, 14 characters of quotes and wording, and a size of up to 10
  // digits.
  out.reserve(kLimit + 24);
  out.push_back('"');
  out.append(text.substr(0, kLimit));
  if (text.size() <= kLimit) {
    out.push_back('"');
  } else {
    // A text of 100 bytes ends in ..." (100 bytes) after its first 64.
    out.append("...\" (").append(std::to_string(text.size())).append(" bytes)");
  }
  return out;
}

CallDecodeResult refused(std::string reason) {
  CallDecodeResult result;
  result.refusal = std::move(reason);
  return result;
}

bool isCallKey(std::string_view key) {
  return key == kCallSelectorKey || key == kCallArgumentsKey || key == kCallPriorityKey;
}

}  // namespace

std::optional<int64_t> readCallPriority(const Value& message) {
  const Value* priority = message.find(kCallPriorityKey);
  // A missing key means 0, while a key with an unusable value gives an empty result; callers must
  // keep the two apart.
  if (!priority) return int64_t{0};
  if (priority->kind() != Value::Kind::Integer) return std::nullopt;
  std::optional<int64_t> value = priority->int64Value();
  if (!value || (*value != 0 && *value != 100 && *value != 200 && *value != 300)) return std::nullopt;
  return value;
}

CallDecodeResult decodeCall(const Value& message, const ProtocolTable& table, size_t descriptorCount) {
  const ValueDictionary* entries = message.dictionaryValue();
  if (!entries) return refused(std::string("a call must be a dictionary, got ") + Value::kindName(message.kind()));
  // Refusing unknown keys first means that a misspelt "priority" is reported and not silently read
  // as 0.
  for (const ValueDictionary::Entry& entry : *entries) {
    if (!isCallKey(entry.first)) return refused("unexpected key " + quotedRefusalText(entry.first) + " in a call");
  }
  const std::string* selector = message.find(kCallSelectorKey) ? message.find(kCallSelectorKey)->stringValue() : nullptr;
  if (!selector) return refused("a call without a selector string");
  const Value* arguments = message.find(kCallArgumentsKey);
  if (!arguments || !arguments->arrayValue()) return refused("a call without an arguments array");
  std::optional<int64_t> priority = readCallPriority(message);
  if (!priority) return refused("a call with a priority other than 0, 100, 200 or 300");

  const ProtocolOperation* operation = table.find(*selector);
  if (!operation) {
    return refused("unknown selector " + quotedRefusalText(*selector) + " for " + std::string(table.name()));
  }
  // The table does contain this operation, so the lookup alone would let an ordinary call make it.
  // decodeDescriptorHandOver takes the operation from the table directly and does not pass this
  // test.
  if (operation->disposition == OperationDisposition::FromHandOver) {
    return refused(quotedRefusalText(*selector) + " comes only from a descriptor hand-over");
  }
  ArgumentCheckResult check = checkCallArguments(*operation, *arguments->arrayValue(), descriptorCount);
  if (!check.accepted()) return refused(std::move(check.refusal));

  CallDecodeResult result;
  // Gets the number of descriptors carried and the number claimed, not the descriptors themselves.
  result.call.emplace(DecodedCall(*operation, *arguments->arrayValue(), *priority, descriptorCount,
                                  check.claimedDescriptorCount));
  return result;
}

CallDecodeResult decodeDescriptorHandOver(const Value& message, size_t descriptorCount) {
  if (!message.dictionaryValue()) return refused("a hand-over must be a dictionary");
  // The comparison is with an optional, so a missing marker is refused just like a false one.
  if (message.get<bool>(kHandOverMarkerKey) != true) return refused("a hand-over without \"brask-object\" = true");
  const ProtocolTable& table = ProtocolTable::daemonProtocol();
  const ProtocolOperation& operation = table.operation(DaemonRequest::braskObjectObjectContext);
  const Value* object = message.find(kHandOverObjectKey);
  const Value* context = message.find(kHandOverObjectContextKey);
  // The order must match the operation's arguments: object, then context. A missing key becomes
  // null, which the checker accepts for kinds that may be absent.
  Value::Array arguments{object ? *object : Value(), context ? *context : Value()};
  ArgumentCheckResult check = checkCallArguments(operation, arguments, descriptorCount);
  if (!check.accepted()) return refused(std::move(check.refusal));

  CallDecodeResult result;
  result.call.emplace(DecodedCall(operation, std::move(arguments), 0, descriptorCount, check.claimedDescriptorCount));
  return result;
}

}  // namespace hvx
