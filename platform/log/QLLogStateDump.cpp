/*
 * Keeps a process-wide list of titled callbacks behind one mutex. Registering appends an entry and
 * returns its token, unregistering erases by that token, and a dump runs the callbacks from a copy
 * of the list.
 */
#include "platform/log/QLLogStateDump.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/log/QLLog.h"

namespace {

struct Registration {
  uint64_t token;
  std::string title;
  // Shared, so the copy a dump takes keeps the callable alive even if it is unregistered
  // meanwhile.
  std::shared_ptr<QLLogStateBlock> block;
};

struct StateBlocks {
  std::mutex mutex;
  // Starts at 1 because 0 is the answer for a refused registration.
  uint64_t nextToken = 1;
  std::vector<Registration> registrations;
};

StateBlocks& stateBlocks() {
  static StateBlocks* blocks = new StateBlocks();  // never destroyed: blocks may be dropped at exit
  return *blocks;
}

}  // namespace

uint64_t QLLogRegisterStateToSyslensBlock(std::string title, QLLogStateBlock block) {
  if (!block) return 0;
  StateBlocks& blocks = stateBlocks();
  std::lock_guard<std::mutex> lock(blocks.mutex);
  const uint64_t token = blocks.nextToken++;
  blocks.registrations.push_back({token, std::move(title), std::make_shared<QLLogStateBlock>(std::move(block))});
  return token;
}

void QLLogUnregisterStateBlock(uint64_t token) {
  if (token == 0) return;
  StateBlocks& blocks = stateBlocks();
  std::lock_guard<std::mutex> lock(blocks.mutex);
  std::erase_if(blocks.registrations, [token](const Registration& r) { return r.token == token; });
}

void QLLogCollectStateDumps() {
  std::vector<Registration> registrations;
  {
    StateBlocks& blocks = stateBlocks();
    std::lock_guard<std::mutex> lock(blocks.mutex);
    // Callbacks may take this non-recursive mutex themselves, so they run after it is released.
    // One registered during a dump first runs in the next dump.
    registrations = blocks.registrations;
  }
  for (const Registration& registration : registrations) {
    QLLog("State dump: %@", registration.title);
    (*registration.block)();
  }
}

std::vector<std::string> QLLogRegisteredStateTitles() {
  StateBlocks& blocks = stateBlocks();
  std::lock_guard<std::mutex> lock(blocks.mutex);
  std::vector<std::string> titles;
  for (const Registration& registration : blocks.registrations) titles.push_back(registration.title);
  return titles;
}
