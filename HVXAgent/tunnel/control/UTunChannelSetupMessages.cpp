/*
 * Builds and parses the binary messages that set up a channel, plain or encrypted, and that close
 * one. A message is a fixed header with big-endian numbers and field lengths, then five strings in
 * the order of those lengths, and in an encrypted setup the key bytes last. Both setup writers go
 * through utunBuildSetup, and both readers check the header size, then the total size, then the
 * text through utunSetupDecode. A reader returns either the parsed message or a failure text.
 * Writers and readers share fixed offsets, so a layout change has to be made on both sides.
 */
#include "HVXAgent/tunnel/control/UTunChannelSetupMessages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// Type and protocol take 2 bytes, the two ports 4 and the five lengths 10, which makes 16.
constexpr size_t kUTunSetupHeader = 16;
// The 16 plain bytes plus the tail: ssrc (4), start sequence (2) and key length (2). The strings
// of an encrypted setup therefore start at 24.
constexpr size_t kUTunEncryptedSetupHeader = 24;
// One type byte and five 16-bit lengths; a close carries no protocol or ports.
constexpr size_t kUTunCloseHeader = 11;
constexpr size_t kUTunSetupMaxField = 65535;

// Keeps only the low 16 bits, so lengths have to be checked against kUTunSetupMaxField before a
// message is released. 1024 is written as 0x04 0x00.
void utunSetupPut16(UTunControlBytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
void utunSetupPut32(UTunControlBytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
uint16_t utunSetupGet16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>((m[at] << 8) | m[at + 1]); }
// Each of the top three bytes is widened before its shift: as a plain int, a first byte of 0x80 or
// more would be shifted into the sign bit. Like utunSetupGet16, it does no bounds check, so
// callers compare the message size with the header first.
uint32_t utunSetupGet32(std::span<const uint8_t> m, size_t at) {
  return (uint32_t{m[at]} << 24) | (uint32_t{m[at + 1]} << 16) | (uint32_t{m[at + 2]} << 8) | m[at + 3];
}
void utunSetupAppend(UTunControlBytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

std::optional<UTunControlBytes> utunBuildSetup(uint8_t type, uint8_t protocol, uint16_t localPort, uint16_t remotePort,
                                               const std::string& localGUID,
                                               const std::optional<std::string>& remoteGUID,
                                               const std::string& account, const std::string& service,
                                               const std::string& name, const UTunControlBytes* encryptedTail,
                                               std::span<const uint8_t> keyMaterial) {
  // A missing remote GUID is written with length 0, so on the wire it looks the same as an empty
  // one.
  const std::string remote = remoteGUID.value_or(std::string());
  for (size_t length : {localGUID.size(), remote.size(), account.size(), service.size(), name.size(), keyMaterial.size()}) {
    if (length > kUTunSetupMaxField) return std::nullopt;
  }
  UTunControlBytes out{type, protocol};
  utunSetupPut16(out, localPort);
  utunSetupPut16(out, remotePort);
  for (size_t length : {localGUID.size(), remote.size(), account.size(), service.size(), name.size()}) {
    utunSetupPut16(out, length);
  }
  // The tail belongs to the header and has to come before the strings, because the reader starts
  // decoding them at offset 24.
  if (encryptedTail) out.insert(out.end(), encryptedTail->begin(), encryptedTail->end());
  for (const std::string* text : {&localGUID, &remote, &account, &service, &name}) utunSetupAppend(out, *text);
  out.insert(out.end(), keyMaterial.begin(), keyMaterial.end());
  return out;
}

// The strings at `at`, in order, each of the given length; the name of the first that is not UTF-8.
bool utunSetupDecode(std::span<const uint8_t> m, size_t at, std::span<const size_t> lengths,
                     std::span<const char* const> names, std::vector<std::string>& out, std::string* failure) {
  // The caller must already have matched the total size to the lengths, since subspan does not
  // check its range. On a failure, out keeps the strings decoded so far, and both readers then
  // return without using them.
  for (size_t i = 0; i < lengths.size(); ++i) {
    const std::span<const uint8_t> bytes = m.subspan(at, lengths[i]);
    if (!UTunIsValidUTF8(bytes)) {
      *failure = std::string("cannot decode ") + names[i];
      return false;
    }
    out.emplace_back(bytes.begin(), bytes.end());
    at += lengths[i];
  }
  return true;
}

}  // namespace

std::optional<UTunControlBytes> createSetupChannelMessage(uint8_t protocol, uint16_t localPort, uint16_t remotePort,
                                                          const std::string& localGUID,
                                                          const std::optional<std::string>& remoteGUID,
                                                          const std::string& account, const std::string& service,
                                                          const std::string& name) {
  return utunBuildSetup(UTCMType_SetupChannel, protocol, localPort, remotePort, localGUID, remoteGUID, account,
                        service, name, nullptr, {});
}

std::optional<UTunControlBytes> createSetupEncryptedChannelMessage(
    uint8_t protocol, uint16_t localPort, uint16_t remotePort, const std::string& localGUID,
    const std::optional<std::string>& remoteGUID, const std::string& account, const std::string& service,
    const std::string& name, uint32_t ssrc, uint16_t startSequence, std::span<const uint8_t> keyMaterial) {
  UTunControlBytes tail;
  utunSetupPut32(tail, ssrc);
  utunSetupPut16(tail, startSequence);
  // A key above 65535 bytes would have its length cut here, but utunBuildSetup checks the key size
  // too and returns nullopt, so such a message never gets out.
  utunSetupPut16(tail, keyMaterial.size());
  return utunBuildSetup(UTCMType_SetupEncryptedChannel, protocol, localPort, remotePort, localGUID, remoteGUID,
                        account, service, name, &tail, keyMaterial);
}

std::optional<UTunControlBytes> createCloseChannelMessage(const std::optional<std::string>& localGUID,
                                                          const std::optional<std::string>& remoteGUID,
                                                          const std::string& account, const std::string& service,
                                                          const std::string& name) {
  // Only a missing local GUID is refused. An empty one is written with length 0, which
  // UTunReadChannelClose reports as no sender GUID.
  if (!localGUID) return std::nullopt;
  const std::string remote = remoteGUID.value_or(std::string());
  UTunControlBytes out{UTCMType_CloseChannel};
  for (const std::string* text : {&*localGUID, &remote, &account, &service, &name}) {
    if (text->size() > kUTunSetupMaxField) return std::nullopt;
    utunSetupPut16(out, text->size());
  }
  for (const std::string* text : {&*localGUID, &remote, &account, &service, &name}) utunSetupAppend(out, *text);
  return out;
}

UTunChannelSetupReadResult UTunReadChannelSetup(std::span<const uint8_t> m) {
  UTunChannelSetupReadResult result;
  // The empty check guards m[0]; an empty message then fails the 16-byte header test. Any type
  // other than the encrypted setup is read with the plain layout, so telling message types apart
  // is left to the caller.
  const bool encrypted = !m.empty() && m[0] == UTCMType_SetupEncryptedChannel;
  const size_t header = encrypted ? kUTunEncryptedSetupHeader : kUTunSetupHeader;
  if (m.size() < header) {
    result.failure = "insufficient header";
    return result;
  }
  const size_t g = utunSetupGet16(m, 6);
  const size_t r = utunSetupGet16(m, 8);
  const size_t a = utunSetupGet16(m, 10);
  const size_t s = utunSetupGet16(m, 12);
  const size_t n = utunSetupGet16(m, 14);
  const size_t k = encrypted ? utunSetupGet16(m, 22) : 0;
  // The receiver GUID length r is left out on purpose: zero is what the writer emits when the
  // remote GUID is not given.
  if (g == 0 || a == 0 || s == 0 || n == 0 || (encrypted && k == 0)) {
    result.failure = encrypted ? "unexpected remoteGUID/account/service/name/key lengths (" + std::to_string(g) +
                                     ", " + std::to_string(a) + ", " + std::to_string(s) + ", " +
                                     std::to_string(n) + ", " + std::to_string(k) + ")"
                               : "unexpected remoteGUID/account/service/name lengths (" + std::to_string(g) + ", " +
                                     std::to_string(a) + ", " + std::to_string(s) + ", " + std::to_string(n) + ")";
    return result;
  }
  // For example, an encrypted setup with lengths 36, 0, 5, 7, 4 and a 30-byte key must be 24 + 52
  // + 30 = 106 bytes. The exact match keeps the later reads inside the message and rules out
  // trailing bytes.
  const size_t expected = header + g + r + a + s + n + k;  // each below 2^16: no overflow
  if (m.size() != expected) {
    result.failure = "unexpected size (" + std::to_string(m.size()) + " != " + std::to_string(expected) + ")";
    return result;
  }
  // These names take the reader's side: the GUID the sender wrote as its local one is the remote
  // one here.
  static constexpr const char* kNames[] = {"remoteConnectionGUID", "localConnectionGUID", "account", "service",
                                           "name"};
  const size_t lengths[] = {g, r, a, s, n};
  std::vector<std::string> strings;
  if (!utunSetupDecode(m, header, lengths, kNames, strings, &result.failure)) return result;
  UTunChannelSetup setup;
  setup.encrypted = encrypted;
  setup.protocol = m[1];
  setup.senderLocalPort = utunSetupGet16(m, 2);
  setup.senderRemotePort = utunSetupGet16(m, 4);
  setup.senderGUID = strings[0];
  if (r != 0) setup.receiverGUID = strings[1];
  setup.account = strings[2];
  setup.service = strings[3];
  setup.name = strings[4];
  if (encrypted) {
    setup.ssrc = utunSetupGet32(m, 16);
    setup.startSequence = utunSetupGet16(m, 20);
    // The sizes matched exactly, so the last k bytes are the ones right after the name.
    setup.keyMaterial.assign(m.end() - static_cast<std::ptrdiff_t>(k), m.end());
  }
  result.setup = std::move(setup);
  return result;
}

// Finds where the key starts by counting back from the end, without adding up the strings: a
// 106-byte encrypted setup with a 30-byte key gives 76. A message shorter than the encrypted
// header gives its own size, an empty key range. The type byte is not looked at, so this is meant
// for encrypted setups.
size_t UTunChannelSetupKeyMaterialOffset(std::span<const uint8_t> m) {
  if (m.size() < kUTunEncryptedSetupHeader) return m.size();
  return m.size() - utunSetupGet16(m, 22);
}

UTunChannelCloseReadResult UTunReadChannelClose(std::span<const uint8_t> m) {
  UTunChannelCloseReadResult result;
  if (m.size() < kUTunCloseHeader) {
    result.failure = "insufficient header";
    return result;
  }
  // Unlike in a setup, zero lengths are accepted: an empty GUID is left unset below, while an
  // empty account, service or name becomes an empty string.
  const size_t lengths[] = {utunSetupGet16(m, 1), utunSetupGet16(m, 3), utunSetupGet16(m, 5), utunSetupGet16(m, 7),
                            utunSetupGet16(m, 9)};
  const size_t expected = kUTunCloseHeader + lengths[0] + lengths[1] + lengths[2] + lengths[3] + lengths[4];
  if (m.size() != expected) {
    result.failure = "unexpected size (" + std::to_string(m.size()) + " != " + std::to_string(expected) + ")";
    return result;
  }
  static constexpr const char* kNames[] = {"remoteConnectionGUID", "localConnectionGUID", "account", "service",
                                           "name"};
  std::vector<std::string> strings;
  if (!utunSetupDecode(m, kUTunCloseHeader, lengths, kNames, strings, &result.failure)) return result;
  UTunChannelClose close;
  if (lengths[0] != 0) close.senderGUID = strings[0];
  if (lengths[1] != 0) close.receiverGUID = strings[1];
  close.account = strings[2];
  close.service = strings[3];
  close.name = strings[4];
  result.close = std::move(close);
  return result;
}
