#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace platform {

// Adds `address`/`prefixLength` to the interface `index` of the caller's network namespace
// through rtnetlink, marked to skip duplicate address detection: the address can be bound at
// once. (The SIOCSIFADDR ioctl leaves a new address tentative until the kernel's deferred
// detection has run, even on a TUN device, which skips the detection itself; sockets bound to it
// straight after fail with EADDRNOTAVAIL.) → 0, else an errno: EEXIST for an address already
// there, EPERM without CAP_NET_ADMIN, ENODEV for no such interface. Any thread.
int addIpv6AddressWithoutDuplicateDetection(uint32_t index, const in6_addr& address, uint8_t prefixLength);

// Waits until the kernel delivers packets for every one of `addresses` locally (their local
// routes exist). The kernel finishes an address's set-up in deferred work after it is added to
// an interface that is up, or after its interface comes up; a packet arriving before that is
// dropped as not addressed to the host. Woken by route notifications, at most about 2 s.
// → 0, or ETIMEDOUT (or the netlink socket's errno). Any thread.
int waitUntilIpv6AddressesAreLocal(const std::vector<in6_addr>& addresses);

}  // namespace platform
