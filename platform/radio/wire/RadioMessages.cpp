#include "platform/radio/wire/RadioMessages.h"

#include <array>
#include <cctype>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/framing/LengthPrefixedFrames.h"
#include "platform/radio/wire/RadioMessageFields.h"

namespace platform::radio {
namespace {

// Each message's fields in wire order, one table a message; kRadioMessageTables below gives
// each its op. Both directions walk the same table, so the encoder and the decoder cannot
// disagree.
constexpr RadioFieldKind kRequired = RadioFieldKind::required;
constexpr RadioFieldKind kDefaulted = RadioFieldKind::defaulted;
constexpr RadioFieldKind kOptional = RadioFieldKind::optional;
constexpr RadioFieldKind kDatagram = RadioFieldKind::datagram;
constexpr RadioFieldKind kDescriptor = RadioFieldKind::descriptor;

// ---- device -> simulator ----

constexpr RadioField<RadioHello> kHelloFields[] = {
    {"identifier", &RadioHello::identifier, kRequired},
};
constexpr RadioField<LeConnect> kLeConnectFields[] = {
    {"peer", &LeConnect::peer, kRequired},
};
constexpr RadioField<LeDisconnect> kLeDisconnectFields[] = {
    {"peer", &LeDisconnect::peer, kRequired},
};
constexpr RadioField<LeSend> kLeSendFields[] = {
    {"peer", &LeSend::peer, kRequired},
    {"sendId", &LeSend::sendId, kRequired},
    {"data", &LeSend::data, kDatagram},
};
constexpr RadioField<LeAdvertiseStart> kLeAdvertiseStartFields[] = {
    {"type", &LeAdvertiseStart::type, kRequired},
    {"data", &LeAdvertiseStart::data, kRequired},
};
constexpr RadioField<LeAdvertiseStop> kLeAdvertiseStopFields[] = {
    {"type", &LeAdvertiseStop::type, kRequired},
};
constexpr RadioField<LeScanStart> kLeScanStartFields[] = {
    {"type", &LeScanStart::type, kRequired},
    {"data", &LeScanStart::data, kDefaulted},
    {"mask", &LeScanStart::mask, kOptional},
    {"peers", &LeScanStart::peers, kDefaulted},
    {"boostedScan", &LeScanStart::boostedScan, kDefaulted},
    {"duplicates", &LeScanStart::duplicates, kDefaulted},
};
constexpr RadioField<LeScanStop> kLeScanStopFields[] = {
    {"type", &LeScanStop::type, kRequired},
};
constexpr RadioField<CentralRetrieve> kCentralRetrieveFields[] = {
    {"requestId", &CentralRetrieve::requestId, kRequired},
    {"identifiers", &CentralRetrieve::identifiers, kRequired},
};
constexpr RadioField<CentralConnect> kCentralConnectFields[] = {
    {"peripheral", &CentralConnect::peripheral, kRequired},
};
constexpr RadioField<CentralCancel> kCentralCancelFields[] = {
    {"peripheral", &CentralCancel::peripheral, kRequired},
};
constexpr RadioField<PipeRegister> kPipeRegisterFields[] = {
    {"endpoint", &PipeRegister::endpoint, kRequired},
    {"endpointType", &PipeRegister::endpointType, kRequired},
    {"priority", &PipeRegister::priority, kRequired},
    {"transport", &PipeRegister::transport, kOptional},
};
constexpr RadioField<PipeUnregister> kPipeUnregisterFields[] = {
    {"endpoint", &PipeUnregister::endpoint, kRequired},
};
constexpr RadioField<PipeLinkRequirements> kPipeLinkRequirementsFields[] = {
    {"peer", &PipeLinkRequirements::peer, kRequired},
    {"packetsPerSecond", &PipeLinkRequirements::packetsPerSecond, kRequired},
    {"inputBytesPerSecond", &PipeLinkRequirements::inputBytesPerSecond, kRequired},
    {"outputBytesPerSecond", &PipeLinkRequirements::outputBytesPerSecond, kRequired},
};

// ---- simulator -> device ----

constexpr RadioField<RadioHelloAnswer> kHelloAnswerFields[] = {
    {"accepted", &RadioHelloAnswer::accepted, kRequired},
    {"identifier", &RadioHelloAnswer::identifier, kRequired},
    {"error", &RadioHelloAnswer::error, kOptional},
};
constexpr RadioField<RadioStateEvent> kRadioStateFields[] = {
    {"le", &RadioStateEvent::le, kRequired},
    {"classic", &RadioStateEvent::classic, kRequired},
};
// The frame's own "op" is "error": the request's op goes under another key.
constexpr RadioField<RadioErrorEvent> kErrorFields[] = {
    {"requestOp", &RadioErrorEvent::op, kOptional},
    {"error", &RadioErrorEvent::error, kRequired},
};
constexpr RadioField<LeConnected> kLeConnectedFields[] = {
    {"peer", &LeConnected::peer, kRequired},
    {"error", &LeConnected::error, kOptional},
};
constexpr RadioField<LeDisconnected> kLeDisconnectedFields[] = {
    {"peer", &LeDisconnected::peer, kRequired},
    {"reason", &LeDisconnected::reason, kOptional},
};
constexpr RadioField<LeSent> kLeSentFields[] = {
    {"peer", &LeSent::peer, kRequired},
    {"sendId", &LeSent::sendId, kRequired},
    {"error", &LeSent::error, kOptional},
};
constexpr RadioField<LeReceived> kLeReceivedFields[] = {
    {"peer", &LeReceived::peer, kRequired},
    {"data", &LeReceived::data, kDatagram},
};
constexpr RadioField<LeAdvertiseStarted> kLeAdvertiseStartedFields[] = {
    {"type", &LeAdvertiseStarted::type, kRequired},
    {"error", &LeAdvertiseStarted::error, kOptional},
};
constexpr RadioField<LeAdvertiseStopped> kLeAdvertiseStoppedFields[] = {
    {"type", &LeAdvertiseStopped::type, kRequired},
};
constexpr RadioField<LeScanStarted> kLeScanStartedFields[] = {
    {"type", &LeScanStarted::type, kRequired},
    {"error", &LeScanStarted::error, kOptional},
};
constexpr RadioField<LeScanStopped> kLeScanStoppedFields[] = {
    {"type", &LeScanStopped::type, kRequired},
};
constexpr RadioField<LeDiscovered> kLeDiscoveredFields[] = {
    {"type", &LeDiscovered::type, kRequired},
    {"data", &LeDiscovered::data, kRequired},
    {"peer", &LeDiscovered::peer, kRequired},
};
constexpr RadioField<CentralRetrieved> kCentralRetrievedFields[] = {
    {"requestId", &CentralRetrieved::requestId, kRequired},
    {"identifiers", &CentralRetrieved::identifiers, kRequired},
};
constexpr RadioField<CentralConnected> kCentralConnectedFields[] = {
    {"peripheral", &CentralConnected::peripheral, kRequired},
};
constexpr RadioField<CentralConnectFailed> kCentralConnectFailedFields[] = {
    {"peripheral", &CentralConnectFailed::peripheral, kRequired},
    {"error", &CentralConnectFailed::error, kRequired},
};
constexpr RadioField<CentralDisconnected> kCentralDisconnectedFields[] = {
    {"peripheral", &CentralDisconnected::peripheral, kRequired},
    {"reason", &CentralDisconnected::reason, kOptional},
};
constexpr RadioField<PipeRegistered> kPipeRegisteredFields[] = {
    {"endpoint", &PipeRegistered::endpoint, kRequired},
    {"error", &PipeRegistered::error, kOptional},
};
constexpr RadioField<PipeUnregistered> kPipeUnregisteredFields[] = {
    {"endpoint", &PipeUnregistered::endpoint, kRequired},
};
constexpr RadioField<PipeConnected> kPipeConnectedFields[] = {
    {"endpoint", &PipeConnected::endpoint, kRequired},
    {"peer", &PipeConnected::peer, kRequired},
    {"pipeId", &PipeConnected::pipeId, kRequired},
    {"descriptor", {}, kDescriptor},
};
constexpr RadioField<PipeDisconnected> kPipeDisconnectedFields[] = {
    {"endpoint", &PipeDisconnected::endpoint, kRequired},
    {"peer", &PipeDisconnected::peer, kRequired},
    {"pipeId", &PipeDisconnected::pipeId, kRequired},
    {"reason", &PipeDisconnected::reason, kOptional},
};
constexpr RadioField<HostStateEvent> kHostStateFields[] = {
    {"peer", &HostStateEvent::peer, kRequired},
    {"state", &HostStateEvent::state, kRequired},
};

// Every message's op and table, in the variant's order.
constexpr std::tuple kRadioMessageTables{
    RadioMessageTable{"hello", kHelloFields},
    RadioMessageTable{"le.connect", kLeConnectFields},
    RadioMessageTable{"le.disconnect", kLeDisconnectFields},
    RadioMessageTable{"le.send", kLeSendFields},
    RadioMessageTable{"le.advertise.start", kLeAdvertiseStartFields},
    RadioMessageTable{"le.advertise.stop", kLeAdvertiseStopFields},
    RadioMessageTable{"le.scan.start", kLeScanStartFields},
    RadioMessageTable{"le.scan.stop", kLeScanStopFields},
    RadioMessageTable{"central.retrieve", kCentralRetrieveFields},
    RadioMessageTable{"central.connect", kCentralConnectFields},
    RadioMessageTable{"central.cancel", kCentralCancelFields},
    RadioMessageTable{"pipe.register", kPipeRegisterFields},
    RadioMessageTable{"pipe.unregister", kPipeUnregisterFields},
    RadioMessageTable{"pipe.requirements", kPipeLinkRequirementsFields},
    RadioMessageTable{"hello.answer", kHelloAnswerFields},
    RadioMessageTable{"radio.state", kRadioStateFields},
    RadioMessageTable{"error", kErrorFields},
    RadioMessageTable{"le.connected", kLeConnectedFields},
    RadioMessageTable{"le.disconnected", kLeDisconnectedFields},
    RadioMessageTable{"le.sent", kLeSentFields},
    RadioMessageTable{"le.received", kLeReceivedFields},
    RadioMessageTable{"le.advertise.started", kLeAdvertiseStartedFields},
    RadioMessageTable{"le.advertise.stopped", kLeAdvertiseStoppedFields},
    RadioMessageTable{"le.scan.started", kLeScanStartedFields},
    RadioMessageTable{"le.scan.stopped", kLeScanStoppedFields},
    RadioMessageTable{"le.discovered", kLeDiscoveredFields},
    RadioMessageTable{"central.retrieved", kCentralRetrievedFields},
    RadioMessageTable{"central.connected", kCentralConnectedFields},
    RadioMessageTable{"central.connectFailed", kCentralConnectFailedFields},
    RadioMessageTable{"central.disconnected", kCentralDisconnectedFields},
    RadioMessageTable{"pipe.registered", kPipeRegisteredFields},
    RadioMessageTable{"pipe.unregistered", kPipeUnregisteredFields},
    RadioMessageTable{"pipe.connected", kPipeConnectedFields},
    RadioMessageTable{"pipe.disconnected", kPipeDisconnectedFields},
    RadioMessageTable{"host.state", kHostStateFields},
};

// ---- what the tables give, by the message's index in the variant ----

// The ops in the variant's order.
constexpr auto kRadioOps = std::apply(
    [](const auto&... table) { return std::array<std::string_view, sizeof...(table)>{table.op...}; },
    kRadioMessageTables);

// Each table stands at its message's index in the variant (so every message has one), each
// row's kind fits its member, and no two messages share an op.
template <size_t... I>
constexpr bool radioTablesFollowTheVariant(std::index_sequence<I...>) {
  return sizeof...(I) == std::variant_size_v<RadioMessage> &&
         (std::is_same_v<std::remove_cvref_t<decltype(std::get<I>(kRadioMessageTables))>,
                         RadioMessageTable<std::variant_alternative_t<I, RadioMessage>>> &&
          ...);
}
static_assert(radioTablesFollowTheVariant(std::make_index_sequence<kRadioOps.size()>{}));
static_assert(std::apply([](const auto&... table) { return (radioFieldsAgree(table.fields) && ...); },
                         kRadioMessageTables));
constexpr bool radioOpsDiffer() {
  for (size_t i = 0; i < kRadioOps.size(); ++i) {
    for (size_t j = i + 1; j < kRadioOps.size(); ++j) {
      if (kRadioOps[i] == kRadioOps[j]) return false;
    }
  }
  return true;
}
static_assert(radioOpsDiffer());

constexpr size_t kFirstSimulatorMessage = 14;  // RadioHelloAnswer's index
static_assert(std::is_same_v<std::variant_alternative_t<kFirstSimulatorMessage, RadioMessage>, RadioHelloAnswer>);

// Whether each message, by its index, names a descriptor that rides with its frame.
constexpr auto kRadioCarriesDescriptor = std::apply(
    [](const auto&... table) {
      return std::array<bool, sizeof...(table)>{radioFieldsNameADescriptor(table.fields)...};
    },
    kRadioMessageTables);

template <size_t I>
std::optional<RadioMessage> decodeRadioAlternative(const hvx::ValueDictionary& dictionary, std::string* error) {
  std::variant_alternative_t<I, RadioMessage> message{};
  const std::string why = decodeRadioFields(dictionary, std::get<I>(kRadioMessageTables).fields, message);
  if (!why.empty()) {
    if (error) *error = std::string(kRadioOps[I]) + ": " + why;
    return std::nullopt;
  }
  return RadioMessage(std::in_place_index<I>, std::move(message));
}

// The decoder of each message, by its index.
using RadioAlternativeDecoder = std::optional<RadioMessage> (*)(const hvx::ValueDictionary&, std::string*);
constexpr auto kRadioDecoders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<RadioAlternativeDecoder, sizeof...(I)>{&decodeRadioAlternative<I>...};
}(std::make_index_sequence<kRadioOps.size()>{});

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string radioMessageOp(const RadioMessage& message) { return std::string(kRadioOps[message.index()]); }

bool radioMessageCarriesDescriptor(const RadioMessage& message) { return kRadioCarriesDescriptor[message.index()]; }

// Relies on the variant listing all device messages before the simulator's.
bool radioMessageFromDevice(const RadioMessage& message) { return message.index() < kFirstSimulatorMessage; }

hvx::ValueDictionary encodeRadioMessage(const RadioMessage& message) {
  hvx::ValueDictionary out{{"op", radioMessageOp(message)}};
  std::visit(
      [&out]<class Message>(const Message& alternative) {
        encodeRadioFields(alternative, std::get<RadioMessageTable<Message>>(kRadioMessageTables).fields, out);
      },
      message);
  return out;
}

std::optional<RadioMessage> decodeRadioMessage(const hvx::ValueDictionary& dictionary, std::string* error) {
  const hvx::Value* op = dictionary.find("op");
  const std::string* name = op ? op->stringValue() : nullptr;
  if (!name) {
    if (error) *error = "no \"op\" string";
    return std::nullopt;
  }
  for (size_t i = 0; i < kRadioOps.size(); ++i) {
    if (*name == kRadioOps[i]) return kRadioDecoders[i](dictionary, error);
  }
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
