#pragma once

#include <cstdint>

#include "platform/base/UniqueFunction.h"
#include "platform/runtime/Queue.h"

// The one shared I/O thread of the process: links, the tunnel and the message connections do
// their socket work here. Blocks posted to it are given a flag that is true when the block is
// cancelled instead of run (the engine stopped with the block still waiting); a cancelled block
// only releases what it holds. Sockets added to it have their handlers called on the thread.
//
// The "WithPriority" forms take the caller's message priority; every priority shares the one
// thread. All functions may be called from any thread.

using HVXTransportBlock = hvx::UniqueFunction<void(bool cancelled)>;
using HVXTransportSocketHandler = hvx::UniqueFunction<void()>;

constexpr int kHVXTransportDirectionRead = 1;
constexpr int kHVXTransportDirectionWrite = 2;

// True when the transport thread can run (its descriptor watch set exists).
bool HVXTransportThreadInit();

// Runs `block` on the transport thread later, after the blocks already posted.
void HVXTransportThreadAddBlock(HVXTransportBlock block);

// Runs `block` on the transport thread and returns once it has finished (inline when called
// on the transport thread). On the test engine the thread's earlier blocks run first, inline.
void HVXTransportThreadAddSyncBlock(HVXTransportBlock block);

// Watches `fd` (which stays the caller's): `readHandler` runs on the transport thread while it
// is readable, `writeHandler` while it is writable; either may be empty. Both sides start on.
// False when the descriptor is already added or cannot be polled.
bool HVXTransportThreadAddSocket(int fd, HVXTransportSocketHandler readHandler,
                                 HVXTransportSocketHandler writeHandler);

// Stops watching `fd`; call it before closing the descriptor. On the transport thread no handler
// of `fd` runs after it returns. Does nothing for a descriptor that is not added.
void HVXTransportThreadRemoveSocket(int fd);

// Pause or resume one side (kHVXTransportDirectionRead or kHVXTransportDirectionWrite).
void HVXTransportThreadSuspendSocket(int fd, int direction);
void HVXTransportThreadResumeSocket(int fd, int direction);

void HVXTransportThreadAddBlockWithPriority(HVXTransportBlock block, int64_t priority);
void HVXTransportThreadAddSyncBlockWithPriority(HVXTransportBlock block, int64_t priority);
bool HVXTransportThreadAddSocketWithPriority(int fd, HVXTransportSocketHandler readHandler,
                                             HVXTransportSocketHandler writeHandler, int64_t priority);
void HVXTransportThreadRemoveSocketWithPriority(int fd, int64_t priority);
void HVXTransportThreadSuspendSocketWithPriority(int fd, int direction, int64_t priority);
void HVXTransportThreadResumeSocketWithPriority(int fd, int direction, int64_t priority);

namespace platform {

// The transport thread as a queue ("HVXTransportThread"), for assertions and for code that posts
// ordinary tasks there.
Queue transportQueue();

}  // namespace platform

// Real-time mode of the transport thread, asked for while a call's sockets are open: each YES
// takes one hold, each NO gives one back (never below none). This host keeps the thread's
// scheduling class; the holds are counted and the first and the last are logged. Transport thread.
void HVXTransportThreadAssertRealTimeMode(bool enable);
// The holds taken now. Any thread.
int HVXTransportThreadRealTimeModeHolds();
