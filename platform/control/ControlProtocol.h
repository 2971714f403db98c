#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The control socket's wire, shared by the server in the daemon and its clients (hvxctl,
// process tests). Each request and each reply is one frame: a u32 big-endian body length
// (1..kMaxFrameBodyBytes) and a binary property-list dictionary. A connection carries any
// number of requests, answered one by one in order. Values: docs/formats.md.
struct ControlProtocol {
  static constexpr std::string_view kSocketName = "control.sock";  // in run/
  static constexpr size_t kHeaderBytes = 4;
  static constexpr uint32_t kMaxFrameBodyBytes = 1u << 20;
  // Clients served at once; one more connection is taken only to be refused with a reason.
  static constexpr size_t kMaxConnections = 16;
  // A connection with no byte read or written for this long (and no request being answered)
  // is closed; conf/control.plist may set another value.
  static constexpr double kDefaultIdleTimeoutSeconds = 30;
  // A connection whose frame has begun and is not complete this long after its first byte is
  // closed, however steadily its bytes come; conf/control.plist may set another value.
  static constexpr double kDefaultFrameTimeLimitSeconds = 10;

  // Request keys.
  static constexpr std::string_view kCommandKey = "command";      // string, required
  static constexpr std::string_view kArgumentsKey = "arguments";  // array of strings, optional
  // Reply keys.
  static constexpr std::string_view kOkKey = "ok";          // bool
  static constexpr std::string_view kErrorKey = "error";    // string, when not ok
  static constexpr std::string_view kResultKey = "result";  // any value, optional
};

}  // namespace platform
