#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Record mode of the TCP link: every packet travels in a record shaped like a TLS
// application-data record, after a fixed pseudo-handshake in which the client sends two fixed
// flights. No cipher is applied; the bytes only have to be what the relay peer expects.

inline constexpr uint8_t kHVXTCPRecordTypeChangeCipherSpec = 20;
inline constexpr uint8_t kHVXTCPRecordTypeAlert = 21;
inline constexpr uint8_t kHVXTCPRecordTypeHandshake = 22;
inline constexpr uint8_t kHVXTCPRecordTypeData = 23;

inline constexpr uint8_t kHVXTCPHandshakeServerHello = 2;
inline constexpr uint8_t kHVXTCPHandshakeServerKeyExchange = 12;
inline constexpr uint8_t kHVXTCPHandshakeServerHelloDone = 14;

// A record's header: type, two version bytes, big-endian body length.
inline constexpr size_t kHVXTCPRecordHeaderSize = 5;
// An outgoing data record's header in front of the packet: the record header and three zero
// bytes that open the body (17 03 01 len16(n+3) 00 00 00).
inline constexpr size_t kHVXTCPDataRecordHeaderSize = 8;
// Bytes of a data record's body before its packet.
inline constexpr size_t kHVXTCPDataRecordBodyPrefix = 3;

// The opening flight, written once the TCP connection is up: one handshake record holding a
// client hello (version 3.1, a fixed random, a one-byte session ID, one cipher suite, the null
// compression).
inline constexpr size_t kHVXTCPClientOpeningFlightSize = 51;
extern const std::array<uint8_t, kHVXTCPClientOpeningFlightSize> kHVXTCPClientOpeningFlight;

// The second flight, written after the server's hello done: a client key exchange record
// (64 fixed bytes), a change-cipher record and a finished record (19 fixed bytes).
inline constexpr size_t kHVXTCPClientSecondFlightSize = 109;
extern const std::array<uint8_t, kHVXTCPClientSecondFlightSize> kHVXTCPClientSecondFlight;

// Writes the 8-byte data-record header for a packet of `packetLength` bytes into `out`.
void HVXTCPWriteDataRecordHeader(uint8_t* out, size_t packetLength);
