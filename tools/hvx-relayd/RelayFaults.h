#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace hvx::relayd {

// The faults admin scripts for one relay session's requests (allocbind, unallocbind), applied in
// this order: silence, drop, error code, then on the answer a wrong digest, a duplicate and the
// delay (docs/formats.md, "Relay server").
struct RelayFaults {
  bool silence = false;     // no request is answered
  int64_t drop = 0;         // the next N requests are taken as lost: not acted on, not answered
  int64_t errorCode = 0;    // 300..699: every request is refused with this code; 0: none
  int64_t wrongDigest = 0;  // the next N answers carry a digest that does not verify
  int64_t duplicate = 0;    // the next N answers are sent twice
  int64_t delayMs = 0;      // every answer leaves this many milliseconds late
  // Trexa requests only: the next N bind answers carry no internal relay session ID.
  int64_t withoutInternalID = 0;
  // Trexa requests only: 0, or 0x2103, 0x2111, 0x2113 or 0x2114: every request is answered with
  // that type instead (the error types with ERROR-CODE, errorCode or else 400).
  int64_t trexaAnswer = 0;

  // Reads the admin body's "silence", "drop", "errorCode", "wrongDigest", "duplicate",
  // "delay", "withoutInternalID" and "trexaAnswer"; a missing key is no fault. None with a reason for a value out of range.
  static std::optional<RelayFaults> fromDictionary(const hvx::ValueDictionary& body, std::string* error);
  hvx::ValueDictionary dictionary() const;
};

// What the server did with one relay session's traffic.
struct RelayCounters {
  int64_t requests = 0;       // allocbind, realloc and unallocbind requests read
  int64_t answered = 0;       // answers sent (a duplicate counts twice)
  int64_t refused = 0;        // error answers sent
  int64_t silenced = 0;       // requests not answered for the silence fault
  int64_t dropped = 0;        // requests taken as lost
  int64_t delayed = 0;        // answers sent late
  int64_t duplicated = 0;     // second copies sent
  int64_t wrongDigests = 0;   // answers sent with a broken digest
  int64_t scriptedErrors = 0; // requests refused with the scripted code
  int64_t channelData = 0;    // channel data passed on to the other allocation
  int64_t indications = 0;    // Send indications passed on as Data indications
  int64_t unrouted = 0;       // channel data or indications with no other allocation to go to
  int64_t reallocated = 0;    // allocations moved to the realloc port
  int64_t released = 0;       // TURN-style allocations released by a Refresh of lifetime 0

  hvx::ValueDictionary dictionary() const;
};

}  // namespace hvx::relayd
