/*
 * Translates between the RadioMessage variant and property-list dictionaries. To encode,
 * std::visit finds the struct, its fields() overload lists the keys and Encoder writes them. To
 * decode, the position of "op" in kOps gives the variant index, decodeAt() turns that index into a
 * type, and the same fields() overload drives Decoder. A new message therefore needs a struct, a
 * place in the variant, a fields() overload and a kOps entry at the same position.
 */
#include "platform/radio/wire/RadioMessages.h"

#include <cctype>
#include <limits>
#include <type_traits>

#include "platform/framing/LengthPrefixedFrames.h"
#include "platform/value/Uid.h"

namespace platform::radio {
namespace {

// Each message's op and fields, in one place for both directions: `fields(message, visit)`
// calls visit(key, member) for every member, so the encoder and the decoder cannot disagree.
// A visit on an optional member reads absence as absent; on a Data or vector member marked
// `optionalKey` absence reads as empty.
struct OptionalKey {
  // The wrapper's type, not its value, marks the key as optional: it selects the overloads of
  // keyOf() and isOptionalKey() further down.
  const char* key;
};

// V&& accepts both the temporary Encoder and the named Decoder, whose error must survive the call.
// Fields are visited in the order written, so that order also decides which of several faults is
// reported.
template <class V> void fields(RadioHello& m, V&& v) { v("identifier", m.identifier); }
template <class V> void fields(LeConnect& m, V&& v) { v("peer", m.peer); }
template <class V> void fields(LeDisconnect& m, V&& v) { v("peer", m.peer); }
template <class V> void fields(LeSend& m, V&& v) {
  v("peer", m.peer);
  v("sendId", m.sendId);
  v("data", m.data);
}
template <class V> void fields(LeAdvertiseStart& m, V&& v) {
  v("type", m.type);
  v("data", m.data);
}
template <class V> void fields(LeAdvertiseStop& m, V&& v) { v("type", m.type); }
template <class V> void fields(LeScanStart& m, V&& v) {
  v("type", m.type);
  // Absent data becomes empty, but an absent mask stays absent, so a receiver can still tell no
  // mask from an empty one.
  v(OptionalKey{"data"}, m.data);
  v("mask", m.mask);
  v(OptionalKey{"peers"}, m.peers);
  // When the key is absent the member keeps its initial value, false.
  v(OptionalKey{"boostedScan"}, m.boostedScan);
  v(OptionalKey{"duplicates"}, m.duplicates);
}
template <class V> void fields(LeScanStop& m, V&& v) { v("type", m.type); }
template <class V> void fields(CentralRetrieve& m, V&& v) {
  v("requestId", m.requestId);
  v("identifiers", m.identifiers);
}
template <class V> void fields(CentralConnect& m, V&& v) { v("peripheral", m.peripheral); }
template <class V> void fields(CentralCancel& m, V&& v) { v("peripheral", m.peripheral); }
template <class V> void fields(PipeRegister& m, V&& v) {
  v("endpoint", m.endpoint);
  v("endpointType", m.endpointType);
  v("priority", m.priority);
  v("transport", m.transport);
}
template <class V> void fields(PipeUnregister& m, V&& v) { v("endpoint", m.endpoint); }
template <class V> void fields(PipeLinkRequirements& m, V&& v) {
  v("peer", m.peer);
  v("packetsPerSecond", m.packetsPerSecond);
  v("inputBytesPerSecond", m.inputBytesPerSecond);
  v("outputBytesPerSecond", m.outputBytesPerSecond);
}
template <class V> void fields(RadioHelloAnswer& m, V&& v) {
  v("accepted", m.accepted);
  v("identifier", m.identifier);
  v("error", m.error);
}
template <class V> void fields(RadioStateEvent& m, V&& v) {
  v("le", m.le);
  v("classic", m.classic);
}
template <class V> void fields(RadioErrorEvent& m, V&& v) {
  // The wire key differs from the member's name because "op" already holds the name of the message
  // itself.
  v("requestOp", m.op);
  v("error", m.error);
}
template <class V> void fields(LeConnected& m, V&& v) {
  v("peer", m.peer);
  v("error", m.error);
}
template <class V> void fields(LeDisconnected& m, V&& v) {
  v("peer", m.peer);
  v("reason", m.reason);
}
template <class V> void fields(LeSent& m, V&& v) {
  v("peer", m.peer);
  v("sendId", m.sendId);
  v("error", m.error);
}
template <class V> void fields(LeReceived& m, V&& v) {
  v("peer", m.peer);
  v("data", m.data);
}
template <class V> void fields(LeAdvertiseStarted& m, V&& v) {
  v("type", m.type);
  v("error", m.error);
}
template <class V> void fields(LeAdvertiseStopped& m, V&& v) { v("type", m.type); }
template <class V> void fields(LeScanStarted& m, V&& v) {
  v("type", m.type);
  v("error", m.error);
}
template <class V> void fields(LeScanStopped& m, V&& v) { v("type", m.type); }
template <class V> void fields(LeDiscovered& m, V&& v) {
  v("type", m.type);
  v("data", m.data);
  v("peer", m.peer);
}
template <class V> void fields(CentralRetrieved& m, V&& v) {
  v("requestId", m.requestId);
  v("identifiers", m.identifiers);
}
template <class V> void fields(CentralConnected& m, V&& v) { v("peripheral", m.peripheral); }
template <class V> void fields(CentralConnectFailed& m, V&& v) {
  v("peripheral", m.peripheral);
  v("error", m.error);
}
template <class V> void fields(CentralDisconnected& m, V&& v) {
  v("peripheral", m.peripheral);
  v("reason", m.reason);
}
template <class V> void fields(PipeRegistered& m, V&& v) {
  v("endpoint", m.endpoint);
  v("error", m.error);
}
template <class V> void fields(PipeUnregistered& m, V&& v) { v("endpoint", m.endpoint); }
template <class V> void fields(PipeConnected& m, V&& v) {
  v("endpoint", m.endpoint);
  v("peer", m.peer);
  v("pipeId", m.pipeId);
}
template <class V> void fields(PipeDisconnected& m, V&& v) {
  v("endpoint", m.endpoint);
  v("peer", m.peer);
  v("pipeId", m.pipeId);
  v("reason", m.reason);
}
template <class V> void fields(HostStateEvent& m, V&& v) {
  v("peer", m.peer);
  v("state", m.state);
}

// The op of each alternative, in the variant's order.
constexpr const char* kOps[] = {
    "hello", "le.connect", "le.disconnect", "le.send", "le.advertise.start", "le.advertise.stop", "le.scan.start",
    "le.scan.stop", "central.retrieve", "central.connect", "central.cancel", "pipe.register", "pipe.unregister",
    "pipe.requirements",
    "hello.answer", "radio.state", "error", "le.connected", "le.disconnected", "le.sent", "le.received",
    "le.advertise.started", "le.advertise.stopped", "le.scan.started", "le.scan.stopped", "le.discovered",
    "central.retrieved", "central.connected", "central.connectFailed", "central.disconnected", "pipe.registered",
    "pipe.unregistered", "pipe.connected", "pipe.disconnected", "host.state"};
// This compares only the counts. Two names swapped in kOps would still compile and decode into
// each other's structs, so the order has to be kept by hand.
static_assert(std::size(kOps) == std::variant_size_v<RadioMessage>);
// The device's 14 messages hold indexes 0 to 13. Adding one means raising this number, and the
// assertion below stops the build until that is done.
constexpr size_t kFirstSimulatorMessage = 14;  // RadioHelloAnswer's index
static_assert(std::is_same_v<std::variant_alternative_t<kFirstSimulatorMessage, RadioMessage>, RadioHelloAnswer>);

// These overloads let the visitors take a plain key and an OptionalKey through the same template
// code.
const char* keyOf(const char* key) { return key; }
const char* keyOf(OptionalKey key) { return key.key; }
constexpr bool isOptionalKey(const char*) { return false; }
constexpr bool isOptionalKey(OptionalKey) { return true; }

// Has one overload for each kind of field. No length limits are applied here: an overlong string
// is written as it is and refused only by the decoder, while the whole body is bounded in
// encodeRadioFrame().
struct Encoder {
  hvx::ValueDictionary& out;

  template <class K>
  void operator()(K key, const std::string& value) { out.set(keyOf(key), value); }
  template <class K>
  void operator()(K key, const hvx::Data& value) { out.set(keyOf(key), value); }
  template <class K>
  void operator()(K key, bool value) { out.set(keyOf(key), value); }
  template <class K>
  void operator()(K key, int64_t value) { out.set(keyOf(key), value); }
  template <class K>
  void operator()(K key, uint64_t value) { out.set(keyOf(key), value); }
  // Every 32-bit value fits in int64_t, so the widening loses nothing; the decoder checks the
  // range on the way back.
  template <class K>
  void operator()(K key, uint32_t value) { out.set(keyOf(key), static_cast<int64_t>(value)); }
  template <class K>
  void operator()(K key, RadioHostState value) { out.set(keyOf(key), static_cast<int64_t>(value)); }
  // An empty list is still written, as an empty array, so the key is present even where the
  // decoder would accept its absence.
  template <class K>
  void operator()(K key, const std::vector<std::string>& value) {
    hvx::Value::Array items;
    for (const std::string& item : value) items.emplace_back(item);
    out.set(keyOf(key), hvx::Value(std::move(items)));
  }
  template <class K, class T>
  void operator()(K key, const std::optional<T>& value) {
    // An unset optional leaves no key at all. A set one goes back through the overload for its
    // inner type.
    if (value) (*this)(key, *value);
  }
};

// Fills one message's members from a dictionary. A non-empty error doubles as the stop flag for
// all later fields.
struct Decoder {
  const hvx::ValueDictionary& in;
  size_t limit;       // the most bytes a data field may hold
  std::string error;  // the first fault

  // Returns false so a reader can report and leave in one statement. The text comes out as: "peer"
  // is missing.
  bool fail(const std::string& key, const std::string& why) {
    if (error.empty()) error = "\"" + key + "\" " + why;
    return false;
  }
  // The value under the key, or null: a missing required key is a fault.
  template <class K>
  const hvx::Value* present(K key) {
    // For an absent OptionalKey this returns null without a fault, and the member keeps its
    // default.
    const hvx::Value* value = in.find(keyOf(key));
    if (!value && !isOptionalKey(key)) fail(keyOf(key), "is missing");
    return value;
  }

  bool read(const std::string& key, const hvx::Value& value, std::string& out) {
    const std::string* text = value.stringValue();
    if (!text) return fail(key, "is not a string");
    // Counts bytes, not characters: 256 pass and 257 are refused.
    if (text->size() > RadioWireLimits::kMaxStringLength) return fail(key, "is too long");
    out = *text;
    return true;
  }
  bool read(const std::string& key, const hvx::Value& value, hvx::Data& out) {
    const hvx::Data* bytes = value.dataValue();
    if (!bytes) return fail(key, "is not data");
    // The limit comes from decodeAt(): 65536 bytes for le.send and le.received, 4096 for other
    // messages.
    if (bytes->size() > limit) return fail(key, "holds more than " + std::to_string(limit) + " bytes");
    out = *bytes;
    return true;
  }
  bool read(const std::string& key, const hvx::Value& value, bool& out) {
    std::optional<bool> flag = value.boolValue();
    if (!flag) return fail(key, "is not a boolean");
    out = *flag;
    return true;
  }
  bool read(const std::string& key, const hvx::Value& value, int64_t& out) {
    std::optional<int64_t> number = value.int64Value();
    if (!number) return fail(key, "is not a signed 64-bit integer");
    out = *number;
    return true;
  }
  bool read(const std::string& key, const hvx::Value& value, uint64_t& out) {
    std::optional<uint64_t> number = value.uint64Value();
    if (!number) return fail(key, "is not an unsigned 64-bit integer");
    out = *number;
    return true;
  }
  bool read(const std::string& key, const hvx::Value& value, uint32_t& out) {
    std::optional<uint64_t> number = value.uint64Value();
    // Read as 64 bits first so that a large number is refused, not wrapped: 4294967296 would
    // otherwise be cast to 0.
    if (!number || *number > std::numeric_limits<uint32_t>::max()) return fail(key, "is not an unsigned 32-bit integer");
    out = static_cast<uint32_t>(*number);
    return true;
  }
  bool read(const std::string& key, const hvx::Value& value, RadioHostState& out) {
    std::optional<int64_t> number = value.int64Value();
    // The range is tested before the cast because the cast would accept any integer, and 3 would
    // become a state with no name.
    if (!number || *number < 0 || *number > 2) return fail(key, "is not a host state (0, 1 or 2)");
    out = static_cast<RadioHostState>(*number);
    return true;
  }
  bool read(const std::string& key, const hvx::Value& value, std::vector<std::string>& out) {
    const hvx::Value::Array* items = value.arrayValue();
    if (!items) return fail(key, "is not an array");
    if (items->size() > RadioWireLimits::kMaxIdentifiers) return fail(key, "holds too many strings");
    out.clear();
    for (const hvx::Value& item : *items) {
      std::string text;
      // Each item is read under the array's own key, so it obeys the string limit and a bad item
      // is reported against that key.
      if (!read(key, item, text)) return false;
      out.push_back(std::move(text));
    }
    return true;
  }

  template <class K, class T>
  void operator()(K key, T& member) {
    // After the first fault the remaining fields are skipped, so the reported reason is the
    // earliest one.
    if (!error.empty()) return;
    if (const hvx::Value* value = present(key)) read(keyOf(key), *value, member);
  }
  // Being more specialised, this overload wins over the one above for optional members.
  template <class K, class T>
  void operator()(K key, std::optional<T>& member) {
    if (!error.empty()) return;
    // Looks the key up directly instead of through present(), since absence is no fault here. A
    // key that is there with the wrong kind of value still is.
    const hvx::Value* value = in.find(keyOf(key));
    if (!value) return;
    T read_{};
    if (read(keyOf(key), *value, read_)) member = std::move(read_);
  }
};

template <size_t I = 0>
std::optional<RadioMessage> decodeAt(size_t index, const hvx::ValueDictionary& dictionary, std::string* error) {
  if constexpr (I < std::variant_size_v<RadioMessage>) {
    if (index != I) return decodeAt<I + 1>(index, dictionary, error);
    // The braces give every member its default, which is what fields with absent optional keys end
    // up holding.
    std::variant_alternative_t<I, RadioMessage> message{};
    using Message = decltype(message);
    // Only these two carry a whole datagram; data in the others gets the smaller advertising
    // limit.
    constexpr bool datagram = std::is_same_v<Message, LeSend> || std::is_same_v<Message, LeReceived>;
    Decoder decoder{dictionary,
                    datagram ? RadioWireLimits::kMaxDatagramLength : RadioWireLimits::kMaxAdvertisingData, {}};
    fields(message, decoder);
    // The descriptor key is checked apart from fields() because the struct has no member for it. A
    // missing key, another kind of value and uid 1 all give the same reason.
    if constexpr (std::is_same_v<Message, PipeConnected>) {
      const hvx::Value* descriptor = dictionary.find("descriptor");
      std::optional<hvx::Uid> uid = descriptor ? descriptor->uidValue() : std::nullopt;
      if (decoder.error.empty() && !(uid && uid->value == 0)) decoder.error = "\"descriptor\" is not uid 0";
    }
    if (!decoder.error.empty()) {
      // The op goes in front of the field's fault, as in: le.send: "sendId" is missing.
      if (error) *error = std::string(kOps[I]) + ": " + decoder.error;
      return std::nullopt;
    }
    return RadioMessage(std::move(message));
  } else {
    // Ends the recursion for an index past the last alternative. decodeRadioMessage() passes only
    // positions found in kOps, which has the same length.
    return std::nullopt;
  }
}

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string radioMessageOp(const RadioMessage& message) { return kOps[message.index()]; }

bool radioMessageCarriesDescriptor(const RadioMessage& message) {
  return std::holds_alternative<PipeConnected>(message);
}

// Relies on the variant listing all device messages before the simulator's.
bool radioMessageFromDevice(const RadioMessage& message) { return message.index() < kFirstSimulatorMessage; }

hvx::ValueDictionary encodeRadioMessage(const RadioMessage& message) {
  hvx::ValueDictionary out{{"op", radioMessageOp(message)}};
  std::visit(
      [&out](const auto& alternative) {
        // fields() takes members by reference for both directions; the encoder only reads them.
        using Message = std::remove_cvref_t<decltype(alternative)>;
        fields(const_cast<Message&>(alternative), Encoder{out});
      },
      message);
  // Writes the key that decodeAt() demands of a PipeConnected; without it the message would not
  // decode again.
  if (radioMessageCarriesDescriptor(message)) out.set("descriptor", hvx::Uid{0});
  return out;
}

std::optional<RadioMessage> decodeRadioMessage(const hvx::ValueDictionary& dictionary, std::string* error) {
  const hvx::Value* op = dictionary.find("op");
  const std::string* name = op ? op->stringValue() : nullptr;
  // A missing "op" and one that is not a string are treated alike.
  if (!name) {
    if (error) *error = "no \"op\" string";
    return std::nullopt;
  }
  // The match is exact, including case, and the position found is the variant index.
  for (size_t i = 0; i < std::size(kOps); ++i) {
    if (*name == kOps[i]) return decodeAt(i, dictionary, error);
  }
  // The name comes from the sender, so it is cut to 256 bytes to bound the length of the reason.
  if (error) *error = "unknown op \"" + name->substr(0, RadioWireLimits::kMaxStringLength) + "\"";
  return std::nullopt;
}

std::optional<hvx::Data> encodeRadioFrame(const RadioMessage& message, std::string* error) {
  // Built once, on the first call. Static initialisation is thread-safe, which the any-thread
  // promise needs.
  static const LengthPrefixedFormat format{RadioWireLimits::kMaxBodyLength, {}};
  return encodeLengthPrefixedFrame(encodeRadioMessage(message), format, error);
}

std::optional<std::string> canonicalRadioIdentifier(const std::string& text) {
  // Where the hyphens fall in 8-4-4-4-12: after 8 digits at index 8, then 8+1+4 = 13, 18 and 23.
  // With 32 digits and 4 hyphens the text is exactly 36 long.
  static constexpr size_t kHyphens[] = {8, 13, 18, 23};
  if (text.size() != 36) return std::nullopt;
  std::string canonical = text;
  for (size_t i = 0; i < canonical.size(); ++i) {
    const bool hyphen = i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3];
    // A hyphen is required at those four places and refused elsewhere, so braces, spaces or
    // shifted groups all fail.
    if (hyphen ? canonical[i] != '-' : !isHex(canonical[i])) return std::nullopt;
    // Changes only the letters a to f; digits and hyphens pass through. Two spellings of one
    // identifier then compare equal as strings.
    canonical[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(canonical[i])));
  }
  return canonical;
}

}  // namespace platform::radio
