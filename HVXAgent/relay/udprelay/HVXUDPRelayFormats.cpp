/*
 * Builds and reads the NAT probe messages and the connection blob as raw bytes. The request, its
 * reader and the server-side answer share one 16-byte layout: type, transaction ID, address, port
 * and two zero bytes. The functions work on their arguments alone, and the two that take received
 * bytes check length and type before they use a field.
 */
#include "HVXAgent/relay/udprelay/HVXUDPRelayFormats.h"

#include <cstring>

namespace hvx::relay {
namespace {

void udpRelayPutBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t udpRelayBigEndian32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

void udpRelayPutLittleEndian(hvx::Data& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

// The ID loses its top bit here, so a caller that looks up responses by ID must keep a 31-bit
// value. Address and port are copied unswapped, being in network order in a sockaddr_in already.
std::array<uint8_t, kNexnatMessageLength> HVXNexnatRequest(uint32_t transactionID, const sockaddr_in& local) {
  std::array<uint8_t, kNexnatMessageLength> bytes{};
  udpRelayPutBigEndian32(bytes.data(), kNexnatRequestType);
  udpRelayPutBigEndian32(bytes.data() + 4, transactionID & 0x7FFFFFFF);
  std::memcpy(bytes.data() + 8, &local.sin_addr.s_addr, 4);
  std::memcpy(bytes.data() + 12, &local.sin_port, 2);
  return bytes;
}

std::optional<HVXNexnatResponse> HVXReadNexnatResponse(const uint8_t* bytes, size_t length) {
  if (!bytes || length != kNexnatMessageLength || udpRelayBigEndian32(bytes) != kNexnatResponseType) {
    return std::nullopt;
  }
  HVXNexnatResponse response;
  response.transactionID = udpRelayBigEndian32(bytes + 4);
  response.external.sin_family = AF_INET;
  uint8_t address[6];
  // Address and port arrive with each bit inverted: port bytes ED CB stand for 12 34, port 4660.
  for (int i = 0; i < 6; ++i) address[i] = static_cast<uint8_t>(~bytes[8 + i]);
  std::memcpy(&response.external.sin_addr.s_addr, address, 4);
  std::memcpy(&response.external.sin_port, address + 4, 2);
  return response;
}

std::optional<std::array<uint8_t, kNexnatMessageLength>> HVXNexnatAnswer(const uint8_t* bytes, size_t length,
                                                                         const sockaddr_in& from) {
  if (!bytes || length != kNexnatMessageLength || udpRelayBigEndian32(bytes) != kNexnatRequestType) {
    return std::nullopt;
  }
  std::array<uint8_t, kNexnatMessageLength> answer{};
  udpRelayPutBigEndian32(answer.data(), kNexnatResponseType);
  // The ID is echoed byte for byte, so the requester finds its own request again.
  std::memcpy(answer.data() + 4, bytes + 4, 4);
  std::memcpy(answer.data() + 8, &from.sin_addr.s_addr, 4);
  std::memcpy(answer.data() + 12, &from.sin_port, 2);
  for (int i = 8; i < 14; ++i) answer[static_cast<size_t>(i)] = static_cast<uint8_t>(~answer[static_cast<size_t>(i)]);
  return answer;
}

hvx::Data HVXConnectionBlob(const std::optional<sockaddr_in>& external, uint32_t callID, uint32_t random) {
  hvx::Data blob{kConnectionBlobVersion};
  if (!external) return blob;
  blob.reserve(kConnectionBlobLength);
  udpRelayPutLittleEndian(blob, ntohl(external->sin_addr.s_addr), 4);
  blob.push_back(3);
  udpRelayPutLittleEndian(blob, callID, 4);
  udpRelayPutLittleEndian(blob, random & 0x7FFFFFFF, 4);
  udpRelayPutLittleEndian(blob, 70, 2);
  udpRelayPutLittleEndian(blob, 0, 3);
  // Port 16384 (0x4000) goes out as 00 40. The fields add up to 1 + 4 + 1 + 4 + 4 + 2 + 3 + 2 = 21
  // bytes.
  udpRelayPutLittleEndian(blob, ntohs(external->sin_port), 2);
  return blob;
}

}  // namespace hvx::relay
