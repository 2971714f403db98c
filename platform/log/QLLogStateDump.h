#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Diagnostic state dumps: subsystems register a block under a title, and the daemon runs every
// block when it collects a dump (on the state-dump signal). A block writes its state as log
// lines and returns nothing.

using QLLogStateBlock = std::function<void()>;

// Registers `block` under `title`. Success: a token for QLLogUnregisterStateBlock (never 0).
// Failure: 0 for an empty block. Blocks run on the thread that collects the dump, which in the
// daemon is the main queue. Any thread.
uint64_t QLLogRegisterStateToSyslensBlock(std::string title, QLLogStateBlock block);

// Forgets the block of `token`; an unknown token or 0 is ignored. A dump already running may
// still call it once. Any thread.
void QLLogUnregisterStateBlock(uint64_t token);

// Runs every registered block in registration order, each after the line "State dump: <title>".
// No lock is held while a block runs, so a block may register or unregister. Any thread.
void QLLogCollectStateDumps();

// The titles registered now, in registration order. Any thread.
std::vector<std::string> QLLogRegisteredStateTitles();
