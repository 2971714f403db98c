#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/tunnel/control/UTunControlMessages.h"

// The data-channel messages of the control channel (docs/formats.md, "Data channels and the
// socket API"): SetupChannel (2), SetupEncryptedChannel (6) and CloseChannel (3). Integers
// big-endian, strings UTF-8 without terminator, every length 16-bit. "Sender" and "receiver"
// are the message's. Builders and readers only: no state, any thread.

struct UTunChannelSetup {
  bool encrypted = false;  // type 6
  uint8_t protocol = 0;
  uint16_t senderLocalPort = 0;   // the receiver's remote port
  uint16_t senderRemotePort = 0;  // the receiver's local port
  std::string senderGUID;
  std::optional<std::string> receiverGUID;  // none: length 0
  std::string account;
  std::string service;
  std::string name;
  // Type 6 only.
  uint32_t ssrc = 0;
  uint16_t startSequence = 0;
  UTunControlBytes keyMaterial;
};

// None when a string or the key material is longer than 65535 bytes.
std::optional<UTunControlBytes> createSetupChannelMessage(uint8_t protocol, uint16_t localPort, uint16_t remotePort,
                                                          const std::string& localGUID,
                                                          const std::optional<std::string>& remoteGUID,
                                                          const std::string& account, const std::string& service,
                                                          const std::string& name);
std::optional<UTunControlBytes> createSetupEncryptedChannelMessage(
    uint8_t protocol, uint16_t localPort, uint16_t remotePort, const std::string& localGUID,
    const std::optional<std::string>& remoteGUID, const std::string& account, const std::string& service,
    const std::string& name, uint32_t ssrc, uint16_t startSequence, std::span<const uint8_t> keyMaterial);
// None without a local GUID (or with a string over 65535 bytes).
std::optional<UTunControlBytes> createCloseChannelMessage(const std::optional<std::string>& localGUID,
                                                          const std::optional<std::string>& remoteGUID,
                                                          const std::string& account, const std::string& service,
                                                          const std::string& name);

struct UTunChannelSetupReadResult {
  std::optional<UTunChannelSetup> setup;
  std::string failure;  // the log line's tail when refused: "insufficient header", "cannot decode account", ...
};
// Reads a type-2 or type-6 message in the order header, zero lengths, size, strings.
UTunChannelSetupReadResult UTunReadChannelSetup(std::span<const uint8_t> message);
// Where the key material of a type-6 message starts (the reader's caller zeroes it there).
size_t UTunChannelSetupKeyMaterialOffset(std::span<const uint8_t> message);

struct UTunChannelClose {
  std::optional<std::string> senderGUID;    // none: length 0
  std::optional<std::string> receiverGUID;  // none: length 0
  std::string account;
  std::string service;
  std::string name;
};
struct UTunChannelCloseReadResult {
  std::optional<UTunChannelClose> close;
  std::string failure;
};
UTunChannelCloseReadResult UTunReadChannelClose(std::span<const uint8_t> message);
