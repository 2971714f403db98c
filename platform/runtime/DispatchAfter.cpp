/*
 * Hands the block to the main queue's own delayed call.
 */
#include "platform/runtime/DispatchAfter.h"

#include "platform/runtime/Queue.h"

void ql_dispatch_after(platform::Task block, double seconds) { platform::Queue::main().after(seconds, std::move(block)); }
