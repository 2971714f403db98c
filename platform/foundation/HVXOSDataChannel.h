#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Byte I/O of a link over one stream descriptor. This host's pipes carry no kernel channel, so a
// channel is always made from a descriptor; the descriptor stays its owner's (the channel never
// closes it). Reads and writes never block when the descriptor is non-blocking; every socket
// send uses MSG_NOSIGNAL. One holder at a time; any thread.
struct HVXOSDataChannel;

// A channel over `fd`, or over `kernelChannel` when that is given (never on this host). Null for
// a negative descriptor without a kernel channel.
HVXOSDataChannel* HVXOSDataChannelCreate(int fd, void* kernelChannel);

// Reads at most `length` bytes into `bytes`: the count, 0 at the end of the stream, -1 with
// errno set on an error (EAGAIN when nothing is there to read).
ssize_t HVXOSDataChannelRead(HVXOSDataChannel* channel, uint8_t* bytes, size_t length);

// Writes at most `length` bytes: the count written (possibly fewer), -1 with errno set on an
// error (EAGAIN or ENOBUFS while the peer does not read). Bytes written are added to
// `*pendingTx` (when given); `*outFlag` is set to 0 (a kernel channel would report its ring's
// state there). `flags0` and `flags1` select kernel-channel options and are ignored here.
ssize_t HVXOSDataChannelWrite(HVXOSDataChannel* channel, const uint8_t* bytes, size_t length, int flags0, int flags1,
                              uint32_t* pendingTx, int* outFlag);

// Pushes out what was written (`isTransmit`) or what was read; a stream socket has nothing to
// push, so this only resets `*pendingTx` to 0. Answers 0.
int HVXOSDataChannelSync(HVXOSDataChannel* channel, bool isTransmit, uint32_t* pendingTx);

// The descriptor the channel works on (for the transport thread's watch), -1 for none.
int HVXOSDataChannelFd(const HVXOSDataChannel* channel);

// Frees the channel (null: nothing). The descriptor is not closed.
void HVXOSDataChannelDestroy(HVXOSDataChannel* channel);
