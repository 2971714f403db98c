// The store's creation, its blocks on the class's worker, and the idle and memory-pressure close.
#include "HVXAgent/store/store/HVXDMessageStore.h"

#include "HVXAgent/store/database/HVXDatabase.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RuntimeDiagnostics.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::store {

namespace {

// Runs database work as blocks on the worker of one data protection class and closes the database
// once it has been idle. A block that finishes on the worker records the time and, if no close
// timer is armed, asks the serial ivarQueue to arm one. The timer either closes the database or
// re-arms itself for the time left; memory pressure takes the same close path without waiting for
// the deadline. The two sides share only two atomics, while the timer object is touched on
// ivarQueue and in the destructor.
constexpr hvx::LogHandle kStoreLog = OSLogHandleForHVXCategory("HVXDMessageStore");
constexpr hvx::LogHandle kDatabaseCategoryLog = OSLogHandleForHVXCategory("Database");

}  // namespace

std::shared_ptr<HVXDMessageStore> HVXDMessageStore::create(uint32_t dataProtectionClass,
                                                           const std::shared_ptr<QLSystemMonitor>& monitor) {
  auto store = std::make_shared<HVXDMessageStore>(dataProtectionClass, monitor);
  // Registration has to follow make_shared: inside the constructor no shared_ptr owns the store
  // yet, so no weak_ptr to it could be handed out.
  if (monitor) monitor->addListener(std::weak_ptr<QLSystemMonitorListener>(store));
  return store;
}

HVXDMessageStore::HVXDMessageStore(uint32_t dataProtectionClass, std::weak_ptr<QLSystemMonitor> monitor)
    : dataProtectionClass_(dataProtectionClass),
      monitor_(std::move(monitor)),
      ivarQueue_(platform::Queue::serial("HVXMessageStore-ivarQueue")) {}

HVXDMessageStore::~HVXDMessageStore() {
  // Removed by raw address, since weak pointers to this store have already expired when its
  // destructor runs.
  if (std::shared_ptr<QLSystemMonitor> monitor = monitor_.lock()) monitor->removeListener(this);
  if (databaseCloseTimer_) databaseCloseTimer_->invalidate();
  // Nobody is left to sync them; their senders still hear (the database closes with a checkpoint).
  runDurableWaiters(std::move(durableWaiters_));
}

void HVXDMessageStore::performInitialHousekeeping() {
  const uint32_t dataProtectionClass = dataProtectionClass_;
  performBlock([dataProtectionClass] {
    QLLog(kDatabaseCategoryLog, "Performing initial database housekeeping");
    QLLog(kDatabaseCategoryLog, "  => Setting cache size");
    HVXDatabaseSetDefaultPageCacheSize(10);
    QLLog(kDatabaseCategoryLog, "  => Invalidating caches");
    HVXDatabaseInvalidateCaches(dataProtectionClass);
  });
}

void HVXDMessageStore::performBlock(std::function<void()> block) {
  if (!block) return;
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  HVXDatabasePerformBlock(
      [block = std::move(block), weak] {
        block();
        // The block itself runs even when the store is gone by then; only the deadline update is
        // skipped.
        if (std::shared_ptr<HVXDMessageStore> self = weak.lock()) self->noteDatabaseUsedOnWorker();
      },
      false, dataProtectionClass_);
}

void HVXDMessageStore::performStoreBlock(std::function<void()> block) {
  if (!block) return;
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  HVXDatabasePerformBlockBeforeDeferredWork(
      [block = std::move(block), weak] {
        block();
        if (std::shared_ptr<HVXDMessageStore> self = weak.lock()) self->noteDatabaseUsedOnWorker();
      },
      dataProtectionClass_);
}

void HVXDMessageStore::noteDatabaseUsedOnWorker() {
  databaseLastUpdateTime_.store(platform::Clock::monotonicNow());
  // The exchange lets one block through per arming, so a busy store does not queue a task on
  // ivarQueue after every block. The time is stored first, so a timer that is already armed sees
  // it.
  if (databaseCloseTimerArmed_.exchange(true)) return;
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  // Must stay asynchronous: closeDatabaseOnIvarQueue blocks ivarQueue while it waits for the
  // worker, so a worker waiting for ivarQueue here would deadlock.
  ivarQueue_.async([weak] {
    if (std::shared_ptr<HVXDMessageStore> self = weak.lock()) self->setDatabaseCloseTimerOnIvarQueue();
  });
}

void HVXDMessageStore::performBlockWaitUntilDone(std::function<void()> block, bool wait) {
  if (!block) return;
  if (wait) {
    TBLORecordStoreRef recordStore = HVXDatabaseRecordStoreForDataProtectionClass(dataProtectionClass_);
    if (recordStore && recordStore->isOnQueue()) {
      platform::runtimeFatal("HVXDMessageStore: a read was issued from a block on its own database worker (%s)",
                             recordStore->name().c_str());
    }
  }
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  const uint32_t dataProtectionClass = dataProtectionClass_;
  HVXDatabasePerformBlock(
      [block = std::move(block), weak, dataProtectionClass] {
        block();
        HVXDatabaseInvalidateCaches(dataProtectionClass);
        if (std::shared_ptr<HVXDMessageStore> self = weak.lock()) self->noteDatabaseUsedOnWorker();
      },
      wait, dataProtectionClass_);
}

// ---- idle close ----

void HVXDMessageStore::setDatabaseCloseTimerOnIvarQueue() {
  ivarQueue_.assertCurrent();
  // Set again because a close queued ahead of this task may have cleared the flag after the worker
  // raised it; otherwise a timer would exist with the flag down.
  databaseCloseTimerArmed_.store(true);
  if (databaseCloseTimer_) return;
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  databaseCloseTimer_ = platform::Timer::createUnarmed(ivarQueue_, 0, [weak] {
    if (std::shared_ptr<HVXDMessageStore> self = weak.lock()) self->closeTimerFired();
  });
  databaseCloseTimer_->setFireTimeInterval(kIdleCloseSeconds);
}

void HVXDMessageStore::closeTimerFired() {
  // Blocks do not move the timer, so it can fire early. Armed at 1000 s it fires at 1600; if the
  // last block ended at 1450, 600 - 150 = 450 s remain and it fires again at 2050.
  const double remaining = kIdleCloseSeconds - (platform::Clock::monotonicNow() - databaseLastUpdateTime_);
  if (remaining <= 0) {
    closeDatabaseOnIvarQueue();
  } else if (databaseCloseTimer_) {
    databaseCloseTimer_->setFireTimeInterval(remaining);
  }
}

void HVXDMessageStore::clearDatabaseCloseTimerOnIvarQueue() {
  // Lowered before the close is queued, so a block finishing while the close waits its turn
  // requests a new timer.
  databaseCloseTimerArmed_.store(false);
  if (!databaseCloseTimer_) return;
  databaseCloseTimer_->invalidate();
  databaseCloseTimer_.reset();
}

void HVXDMessageStore::closeDatabaseOnIvarQueue() {
  ivarQueue_.assertCurrent();
  clearDatabaseCloseTimerOnIvarQueue();
  // Straight on the worker, not through performBlock: a close must not arm the timer again.
  const uint32_t dataProtectionClass = dataProtectionClass_;
  HVXDatabasePerformBlock([dataProtectionClass] { HVXDatabaseClose(dataProtectionClass); }, true, dataProtectionClass);
}

void HVXDMessageStore::closeDatabase() {
  std::weak_ptr<HVXDMessageStore> weak = weak_from_this();
  // Returns before the database is closed; the wait for the worker happens on ivarQueue, not on
  // the caller's thread.
  ivarQueue_.async([weak] {
    if (std::shared_ptr<HVXDMessageStore> self = weak.lock()) self->closeDatabaseOnIvarQueue();
  });
}

double HVXDMessageStore::closeTimerFireTimeForTesting() const {
  double fireTime = -1;
  ivarQueue_.sync([&] { fireTime = databaseCloseTimer_ ? databaseCloseTimer_->nextFireTime() : -1; });
  return fireTime;
}

void HVXDMessageStore::systemDidEnterMemoryPressure() {
  QLLog(kStoreLog, "Under memory pressure, closing database");
  closeDatabase();
}

// Nothing needs restoring: the next block runs as usual and arms a new close timer.
void HVXDMessageStore::systemDidLeaveMemoryPressure() {
  QLLog(kStoreLog, "Leaving memory pressure, database remains closed");
}

}  // namespace hvx::store
