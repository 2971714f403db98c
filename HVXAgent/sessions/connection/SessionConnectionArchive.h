#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/value/Data.h"

namespace hvx {

// The connection data the two devices exchange in a legacy session's INVITATION and ACCEPT: a
// binary property list of one dictionary, "connectionData", "skeData" and "callInfoData" (byte
// strings) and "cn" (text); an absent value is written as null (docs/formats.md, "Legacy
// connection data").
struct SessionConnectionArchive {
  std::optional<hvx::Data> connectionData;
  std::optional<hvx::Data> skeData;
  std::optional<hvx::Data> callInfoData;
  std::optional<std::string> cn;
};

// None when the connection blob and the key-exchange blob are both absent (no archive is made).
std::optional<hvx::Data> encodeSessionConnectionArchive(const SessionConnectionArchive& archive);
// None unless the bytes are a property list whose top value is a dictionary holding only those
// four keys, each of its kind or null.
std::optional<SessionConnectionArchive> decodeSessionConnectionArchive(std::span<const uint8_t> bytes);

}  // namespace hvx
