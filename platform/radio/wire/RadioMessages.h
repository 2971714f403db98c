#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace platform::radio {

// The messages between a device (a daemon's radio client) and the radio simulator,
// tools/hvx-radiod (docs/formats.md, "Radio simulator"). Each is one frame whose dictionary's
// "op" names it; the other keys are the struct's fields under the names given beside them.
// Devices are named by their Bluetooth identifier: a UUID in upper-case hexadecimal with
// hyphens (the simulator canonicalises what a hello gives).

// What a frame and its fields may hold.
struct RadioWireLimits {
  static constexpr uint32_t kMaxBodyLength = 256 * 1024;   // one frame's property list
  static constexpr size_t kMaxDatagramLength = 64 * 1024;  // one LE datagram
  static constexpr size_t kMaxAdvertisingData = 4096;      // advertise, scan data and mask
  static constexpr size_t kMaxStringLength = 256;          // identifiers, endpoint names, errors
  static constexpr size_t kMaxIdentifiers = 64;            // peers of a scan, a retrieve request
  static constexpr size_t kMaxHeldDescriptors = 8;         // descriptors waiting for their frame
};

// Host states carried by HostStateEvent, numbered as a pipe peer's host state is read.
enum class RadioHostState : int64_t { unknown = 0, asleep = 1, awake = 2 };

// ---- device -> simulator ----

// The first frame: who the device is. Answered by RadioHelloAnswer, then a RadioStateEvent.
struct RadioHello {                  // "hello"
  std::string identifier;            // "identifier"
};

// LE (proximity) radio.
struct LeConnect {                   // "le.connect": answered by LeConnected with or without error
  std::string peer;                  // "peer"
};
struct LeDisconnect {                // "le.disconnect": both sides then get LeDisconnected
  std::string peer;                  // "peer"
};
struct LeSend {                      // "le.send": one LeSent for each, then LeReceived at the peer
  std::string peer;                  // "peer"
  uint64_t sendId = 0;               // "sendId": the device's own number, echoed by LeSent
  hvx::Data data;                    // "data": at most kMaxDatagramLength bytes
};
struct LeAdvertiseStart {            // "le.advertise.start": answered by LeAdvertiseStarted
  int64_t type = 0;                  // "type": the proximity type as the device names it
  hvx::Data data;                    // "data"
};
struct LeAdvertiseStop {             // "le.advertise.stop": answered by LeAdvertiseStopped
  int64_t type = 0;                  // "type"
};
struct LeScanStart {                 // "le.scan.start": answered by LeScanStarted
  int64_t type = 0;                  // "type"
  hvx::Data data;                    // "data" (absent on the wire reads as empty)
  std::optional<hvx::Data> mask;     // "mask"
  std::vector<std::string> peers;    // "peers" (absent reads as empty); recorded, not a filter
  bool boostedScan = false;          // "boostedScan"
  bool duplicates = false;           // "duplicates"
};
struct LeScanStop {                  // "le.scan.stop": answered by LeScanStopped
  int64_t type = 0;                  // "type"
};

// Classic central service.
struct CentralRetrieve {             // "central.retrieve": answered by CentralRetrieved
  uint64_t requestId = 0;            // "requestId"
  std::vector<std::string> identifiers;  // "identifiers"
};
struct CentralConnect {              // "central.connect": CentralConnected or CentralConnectFailed
  std::string peripheral;            // "peripheral"
};
struct CentralCancel {               // "central.cancel": ends a pending or made connection
  std::string peripheral;            // "peripheral"
};

// Classic pipe service.
struct PipeRegister {                // "pipe.register": answered by PipeRegistered
  std::string endpoint;              // "endpoint": the pipe's name, e.g. "com.vexlo.hvx"
  int64_t endpointType = 0;          // "endpointType"
  int64_t priority = 0;              // "priority"
  std::optional<std::string> transport;  // "transport": "channel", "stream" or absent
};
struct PipeUnregister {              // "pipe.unregister": answered by PipeUnregistered
  std::string endpoint;              // "endpoint"
};
struct PipeLinkRequirements {        // "pipe.requirements": recorded, shown by admin "devices"
  std::string peer;                  // "peer"
  uint32_t packetsPerSecond = 0;     // "packetsPerSecond"
  uint32_t inputBytesPerSecond = 0;  // "inputBytesPerSecond"
  uint32_t outputBytesPerSecond = 0; // "outputBytesPerSecond"
};

// ---- simulator -> device ----

struct RadioHelloAnswer {            // "hello.answer"
  bool accepted = false;             // "accepted"
  std::string identifier;            // "identifier": canonical form (empty when refused)
  std::optional<std::string> error;  // "error": why it was refused; the connection then ends
};
// The device's two radios: after the hello answer and whenever admin switches one.
struct RadioStateEvent {             // "radio.state"
  bool le = true;                    // "le": LE radio powered on
  bool classic = true;               // "classic": classic radio powered on
};
// An error about a request that named something wrong (the connection is kept).
struct RadioErrorEvent {             // "error"
  std::optional<std::string> op;     // "op": the request's op when known ("requestOp" on the wire)
  std::string error;                 // "error"
};

struct LeConnected {                 // "le.connected": the result of a connect (error set when it
  std::string peer;                  // "peer"    failed), and without error at the peer connected to
  std::optional<std::string> error;  // "error"
};
struct LeDisconnected {              // "le.disconnected": to both sides
  std::string peer;                  // "peer"
  std::optional<std::string> reason; // "reason"
};
struct LeSent {                      // "le.sent": one per LeSend
  std::string peer;                  // "peer"
  uint64_t sendId = 0;               // "sendId"
  std::optional<std::string> error;  // "error": not connected, powered off
};
struct LeReceived {                  // "le.received"
  std::string peer;                  // "peer": the sender
  hvx::Data data;                    // "data"
};
struct LeAdvertiseStarted {          // "le.advertise.started"
  int64_t type = 0;                  // "type"
  std::optional<std::string> error;  // "error"
};
struct LeAdvertiseStopped {          // "le.advertise.stopped"
  int64_t type = 0;                  // "type"
};
struct LeScanStarted {               // "le.scan.started"
  int64_t type = 0;                  // "type"
  std::optional<std::string> error;  // "error"
};
struct LeScanStopped {               // "le.scan.stopped"
  int64_t type = 0;                  // "type"
};
// A scanner hears each advertiser of its type once per scan and advertisement.
struct LeDiscovered {                // "le.discovered"
  int64_t type = 0;                  // "type"
  hvx::Data data;                    // "data": the advertiser's data
  std::string peer;                  // "peer": the advertiser
};

struct CentralRetrieved {            // "central.retrieved": the identifiers asked for that the
  uint64_t requestId = 0;            // "requestId"   simulator knows (devices that said hello)
  std::vector<std::string> identifiers;  // "identifiers"
};
struct CentralConnected {            // "central.connected"
  std::string peripheral;            // "peripheral"
};
struct CentralConnectFailed {        // "central.connectFailed"
  std::string peripheral;            // "peripheral"
  std::string error;                 // "error"
};
struct CentralDisconnected {         // "central.disconnected": to both sides
  std::string peripheral;            // "peripheral": the other device
  std::optional<std::string> reason; // "reason"
};

struct PipeRegistered {              // "pipe.registered"
  std::string endpoint;              // "endpoint"
  std::optional<std::string> error;  // "error"
};
struct PipeUnregistered {            // "pipe.unregistered"
  std::string endpoint;              // "endpoint"
};
// A pipe opened: its end, a connected Unix stream socket, rides with this frame as SCM_RIGHTS;
// the frame names it with "descriptor" = uid 0 (the first of the frame's descriptors).
struct PipeConnected {               // "pipe.connected"
  std::string endpoint;              // "endpoint"
  std::string peer;                  // "peer"
  uint64_t pipeId = 0;               // "pipeId": the simulator's number for the pipe
};
struct PipeDisconnected {            // "pipe.disconnected": to both sides
  std::string endpoint;              // "endpoint"
  std::string peer;                  // "peer"
  uint64_t pipeId = 0;               // "pipeId"
  std::optional<std::string> reason; // "reason"
};
// A peer's host state: to every other device when admin sets it, and to both ends of a pipe
// when it opens.
struct HostStateEvent {              // "host.state"
  std::string peer;                  // "peer"
  RadioHostState state = RadioHostState::awake;  // "state": 1 asleep, 2 awake
};

using RadioMessage =
    std::variant<RadioHello, LeConnect, LeDisconnect, LeSend, LeAdvertiseStart, LeAdvertiseStop, LeScanStart,
                 LeScanStop, CentralRetrieve, CentralConnect, CentralCancel, PipeRegister, PipeUnregister,
                 PipeLinkRequirements,
                 RadioHelloAnswer, RadioStateEvent, RadioErrorEvent, LeConnected, LeDisconnected, LeSent, LeReceived,
                 LeAdvertiseStarted, LeAdvertiseStopped, LeScanStarted, LeScanStopped, LeDiscovered,
                 CentralRetrieved, CentralConnected, CentralConnectFailed, CentralDisconnected, PipeRegistered,
                 PipeUnregistered, PipeConnected, PipeDisconnected, HostStateEvent>;

// The "op" of a message.
std::string radioMessageOp(const RadioMessage& message);

// True when the message names a descriptor that rides with its frame (PipeConnected).
bool radioMessageCarriesDescriptor(const RadioMessage& message);

// True for the messages a device sends (hello and the requests); false for the simulator's.
bool radioMessageFromDevice(const RadioMessage& message);

// The message's dictionary ("op" first). Pure; any thread.
hvx::ValueDictionary encodeRadioMessage(const RadioMessage& message);

// The message a dictionary holds. Failure: absent with a reason (no or unknown "op", a field
// missing, of another kind, out of range or longer than RadioWireLimits allow). Unknown keys
// are ignored. Pure; any thread.
std::optional<RadioMessage> decodeRadioMessage(const hvx::ValueDictionary& dictionary, std::string* error = nullptr);

// The frame bytes of a message: a u32 big-endian body length, then the binary property list.
// Failure: absent with a reason (a body above RadioWireLimits::kMaxBodyLength). Any thread.
std::optional<hvx::Data> encodeRadioFrame(const RadioMessage& message, std::string* error = nullptr);

// The canonical form of a Bluetooth identifier (a UUID, 8-4-4-4-12 hexadecimal digits, any
// case): upper case. Absent when `text` is not one.
std::optional<std::string> canonicalRadioIdentifier(const std::string& text);

}  // namespace platform::radio
