#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

// Tests and texts on IPv4 and IPv6 socket addresses for the transport code. They read the
// family first; where a function says so, any family other than AF_INET6 is read as IPv4. Flow
// information and scope identifier are never compared. None allocates, locks or keeps state;
// all run on any thread. Every socket address passed must be readable for its family's size.

// Same family and same address; ports ignored.
bool HVXSockAddrIsEqualAddress(const sockaddr* a, const sockaddr* b);
// Same family, same port and same address.
bool HVXSockAddrIsEqual(const sockaddr* a, const sockaddr* b);
// An IPv4 or IPv6 address whose port and address are both non-zero; false for other families.
bool HVXSockAddrHasAddress(const sockaddr* sa);
// IPv6 in fe80::/10 or IPv4 in 169.254.0.0/16; false for other families.
bool HVXSockAddrIsLinkLocal(const sockaddr* sa);

// Callers' text buffers hold at least this many characters (terminator included).
inline constexpr size_t kHVXSockAddrStringSize = 128;

// Writes the dotted quad of `address` (host byte order, most significant byte first) into
// `buffer` (at least 16 characters); returns `buffer`, or null when `buffer` is null.
char* HVXIPv4AddressToString(char* buffer, uint32_t address);
// Writes "a.b.c.d:port" (any family but AF_INET6) or "[v6]:port" into `buffer` (at least 48
// characters) and returns it. The IPv6 text shortens the first run of zero groups, not the
// longest ("1::2:0:0:0:0:3"). Null when `buffer` or `sa` is null.
char* HVXSockAddrToString(char* buffer, const sockaddr* sa);
// The same text as a string, for log lines; empty when `sa` is null.
std::string HVXSockAddrText(const sockaddr* sa);

// Fills `out` with the IPv4 address and port (both in host byte order) and returns it. When
// `length` is given and below sizeof(sockaddr_in) (16), returns null and touches nothing; when
// it is 16 or more it is set to 16.
sockaddr_in* HVXSockAddrMakeIPv4(uint32_t address, uint16_t port, sockaddr_in* out, socklen_t* length);
