#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// One NAT-discovery probe or its answer: 16 bytes in network order (type, nonce, an IPv4
// address and port; an answer's address and port with every bit inverted; two bytes 0).
class HVXNexnatMessage {
 public:
  enum : uint64_t { kTypeRequest = 1, kTypeResponse = 2 };
  enum : uint64_t { kStatusPending = 0, kStatusAnswered = 2, kStatusTimedOut = 3 };
  static constexpr size_t kLength = 16;

  // A request gets a random nonce with its top bit clear.
  HVXNexnatMessage(uint64_t type, const sockaddr* local);

  // Writes the 16 bytes (type, nonce, `local`'s IPv4 address and port); false without a buffer
  // or a length out.
  bool writeOutputLength(uint8_t* buffer, size_t* length) const;
  // Reads exactly 16 bytes: type, nonce and the external IPv4 address and port from the inverted
  // bytes 8 to 13. The type is not checked.
  bool readInputLength(const uint8_t* bytes, size_t length);

  uint64_t type() const { return type_; }
  void setType(uint64_t type) { type_ = type; }
  uint32_t nonce() const { return nonce_; }
  void setNonce(uint32_t nonce) { nonce_ = nonce; }
  uint64_t status() const { return status_; }
  void setStatus(uint64_t status) { status_ = status; }
  double startTime() const { return startTime_; }
  void setStartTime(double startTime) { startTime_ = startTime; }
  const sockaddr* local() const { return reinterpret_cast<const sockaddr*>(&local_); }
  const sockaddr* external() const { return reinterpret_cast<const sockaddr*>(&external_); }

 private:
  uint64_t type_ = 0;
  uint32_t nonce_ = 0;
  sockaddr_storage local_{};
  sockaddr_storage external_{};
  uint64_t status_ = kStatusPending;
  double startTime_ = 0;
};
