#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/radio/wire/RadioMessages.h"
#include "platform/value/Data.h"
#include "platform/value/Uid.h"
#include "platform/value/ValueDictionary.h"

namespace platform::radio {

// The field tables RadioMessages.cpp describes each message with, and the one encoder and one
// decoder that walk them. A message is a row per key, {key, member, kind}, in the order the
// keys go on the wire; the member's type says how its value is written and read.

// How a field stands in the dictionary.
enum class RadioFieldKind {
  required,    // must be there
  defaulted,   // may be absent: the member keeps its default (empty, false); always written
  optional,    // a std::optional member: absent reads as absent, and absent is not written
  datagram,    // required data of up to kMaxDatagramLength bytes (other data: kMaxAdvertisingData)
  descriptor,  // no member: uid 0, naming the descriptor that rides with the frame
};

template <class Message>
using RadioFieldMember =
    std::variant<std::monostate, std::string Message::*, hvx::Data Message::*, bool Message::*,
                 int64_t Message::*, uint64_t Message::*, uint32_t Message::*, RadioHostState Message::*,
                 std::vector<std::string> Message::*, std::optional<std::string> Message::*,
                 std::optional<hvx::Data> Message::*>;

template <class Message>
struct RadioField {
  const char* key;
  RadioFieldMember<Message> member;  // std::monostate for a descriptor
  RadioFieldKind kind;
};

// A message's op and its fields.
template <class Message>
struct RadioMessageTable {
  const char* op;
  std::span<const RadioField<Message>> fields;
};
template <class Message, size_t count>
RadioMessageTable(const char*, const RadioField<Message> (&)[count]) -> RadioMessageTable<Message>;

// True when each kind fits its member: optional exactly for std::optional members, descriptor
// exactly for the rows without one, datagram only for data.
template <class Message>
constexpr bool radioFieldsAgree(std::span<const RadioField<Message>> fields) {
  for (const RadioField<Message>& field : fields) {
    const bool optionalMember = std::holds_alternative<std::optional<std::string> Message::*>(field.member) ||
                                std::holds_alternative<std::optional<hvx::Data> Message::*>(field.member);
    const bool noMember = std::holds_alternative<std::monostate>(field.member);
    if ((field.kind == RadioFieldKind::optional) != optionalMember) return false;
    if ((field.kind == RadioFieldKind::descriptor) != noMember) return false;
    if (field.kind == RadioFieldKind::datagram && !std::holds_alternative<hvx::Data Message::*>(field.member)) {
      return false;
    }
  }
  return true;
}

// True when the message names a descriptor that rides with its frame.
template <class Message>
constexpr bool radioFieldsNameADescriptor(std::span<const RadioField<Message>> fields) {
  for (const RadioField<Message>& field : fields) {
    if (field.kind == RadioFieldKind::descriptor) return true;
  }
  return false;
}

// One value under its key, by the member's type (uint32_t and host states as signed integers,
// identifiers as an array of strings).
void writeRadioValue(hvx::ValueDictionary& out, const char* key, const std::string& value);
void writeRadioValue(hvx::ValueDictionary& out, const char* key, const hvx::Data& value);
void writeRadioValue(hvx::ValueDictionary& out, const char* key, bool value);
void writeRadioValue(hvx::ValueDictionary& out, const char* key, int64_t value);
void writeRadioValue(hvx::ValueDictionary& out, const char* key, uint64_t value);
void writeRadioValue(hvx::ValueDictionary& out, const char* key, uint32_t value);
void writeRadioValue(hvx::ValueDictionary& out, const char* key, RadioHostState value);
void writeRadioValue(hvx::ValueDictionary& out, const char* key, const std::vector<std::string>& value);
template <class T>
void writeRadioValue(hvx::ValueDictionary& out, const char* key, const std::optional<T>& value) {
  if (value) writeRadioValue(out, key, *value);
}

// Reads a value into a member of its type. Returns why it does not fit (not of the kind, out of
// range, longer than RadioWireLimits allow; data above `dataLimit` bytes), empty when it was read.
std::string readRadioValue(const hvx::Value& value, size_t dataLimit, std::string& out);
std::string readRadioValue(const hvx::Value& value, size_t dataLimit, hvx::Data& out);
std::string readRadioValue(const hvx::Value& value, size_t dataLimit, bool& out);
std::string readRadioValue(const hvx::Value& value, size_t dataLimit, int64_t& out);
std::string readRadioValue(const hvx::Value& value, size_t dataLimit, uint64_t& out);
std::string readRadioValue(const hvx::Value& value, size_t dataLimit, uint32_t& out);
std::string readRadioValue(const hvx::Value& value, size_t dataLimit, RadioHostState& out);
std::string readRadioValue(const hvx::Value& value, size_t dataLimit, std::vector<std::string>& out);
template <class T>
std::string readRadioValue(const hvx::Value& value, size_t dataLimit, std::optional<T>& out) {
  T read{};
  std::string why = readRadioValue(value, dataLimit, read);
  if (why.empty()) out = std::move(read);
  return why;
}

// The message's fields into `out`, in the table's order.
template <class Message>
void encodeRadioFields(const Message& message, std::span<const RadioField<Message>> fields,
                       hvx::ValueDictionary& out) {
  for (const RadioField<Message>& field : fields) {
    std::visit(
        [&]<class Member>(Member member) {
          if constexpr (std::is_same_v<Member, std::monostate>) {
            out.set(field.key, hvx::Uid{0});
          } else {
            writeRadioValue(out, field.key, message.*member);
          }
        },
        field.member);
  }
}

// Fills the message from the dictionary in the table's order. Returns the first fault as
// "\"key\" why" (a required key missing, a value that does not fit, a descriptor other than
// uid 0), empty when every field was read. Keys outside the table are ignored.
template <class Message>
std::string decodeRadioFields(const hvx::ValueDictionary& in, std::span<const RadioField<Message>> fields,
                              Message& message) {
  for (const RadioField<Message>& field : fields) {
    const hvx::Value* value = in.find(field.key);
    std::string why;
    std::visit(
        [&]<class Member>(Member member) {
          if constexpr (std::is_same_v<Member, std::monostate>) {
            std::optional<hvx::Uid> uid = value ? value->uidValue() : std::nullopt;
            if (!(uid && uid->value == 0)) why = "is not uid 0";
          } else if (!value) {
            const bool mayBeAbsent = field.kind == RadioFieldKind::defaulted || field.kind == RadioFieldKind::optional;
            if (!mayBeAbsent) why = "is missing";
          } else {
            const size_t dataLimit = field.kind == RadioFieldKind::datagram ? RadioWireLimits::kMaxDatagramLength
                                                                            : RadioWireLimits::kMaxAdvertisingData;
            why = readRadioValue(*value, dataLimit, message.*member);
          }
        },
        field.member);
    if (!why.empty()) return "\"" + std::string(field.key) + "\" " + why;
  }
  return {};
}

}  // namespace platform::radio
