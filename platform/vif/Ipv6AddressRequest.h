#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace platform {

// Adds `address`/`prefixLength` to the interface `index` of the caller's network namespace
// through rtnetlink, marked to skip duplicate address detection: the address can be bound at
// once. (The SIOCSIFADDR ioctl leaves a new address tentative until the kernel's deferred
// detection has run, even on a TUN device, which skips the detection itself; sockets bound to it
// straight after fail with EADDRNOTAVAIL.) → 0, else an errno: EEXIST for an address already
// there, EPERM without CAP_NET_ADMIN, ENODEV for no such interface. Any thread.
int addIpv6AddressWithoutDuplicateDetection(uint32_t index, const in6_addr& address, uint8_t prefixLength);

}  // namespace platform
