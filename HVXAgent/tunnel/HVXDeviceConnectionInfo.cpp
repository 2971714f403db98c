/*
 * Keeps the tunnel state of one paired device and releases it in a fixed order. Construction
 * reserves compression ID 0 and two ports and sets up three lookup tables; destruction first runs
 * invalidate, then frees the tables. Compression IDs come from a bitmap searched from the bottom,
 * so freed IDs are reused lowest first. Callbacks waiting for the link are queued and later
 * performed, cancelled together, or cancelled singly by ID. There is no locking: all calls belong
 * on the transport thread.
 */
#include "HVXAgent/tunnel/HVXDeviceConnectionInfo.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/nexus/NexusUUID.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kDeviceConnectionInfoLog = OSLogHandleForTransportCategory("UTun");
constexpr int32_t kDeviceConnectionInfoTableCapacity = 32;

}  // namespace

std::shared_ptr<HVXDeviceConnectionInfo> HVXDeviceConnectionInfo::init() {
  return std::make_shared<HVXDeviceConnectionInfo>();
}

HVXDeviceConnectionInfo::HVXDeviceConnectionInfo() {
  // A new record starts out disconnected, so its disconnect time begins at creation rather than at
  // 0.
  linkManagerDisconnectTime = HVXMonotonicTimeGetSeconds();
  HVXBitmapClearAll(localCIDSet_.data());
  // Bit 0 is taken from the start and clearLocalCID refuses to free it, so the first ID handed out
  // is 1.
  HVXBitmapSetBit(localCIDSet_.data(), 0);
  HVXPortMapInit(&portMap_);
  HVXPortMapAllocatePort(&portMap_, 1024);
  HVXPortMapAllocatePort(&portMap_, 1025);
  SimpleUInt32ToObjectTable_Init(&connectionsTable_, kDeviceConnectionInfoTableCapacity);
  SimpleUInt32ToObjectTable_Init(&outgoingEncryptionTable_, kDeviceConnectionInfoTableCapacity);
  SimpleUInt32ToObjectTable_Init(&incomingEncryptionTable_, kDeviceConnectionInfoTableCapacity);
  selfInstanceID_ = platform::randomNexusUUID();
}

HVXDeviceConnectionInfo::~HVXDeviceConnectionInfo() {
  invalidate();
  // invalidate leaves the tables alone, so they are freed here, once, at the end of the record's
  // life.
  SimpleUInt32ToObjectTable_Free(&connectionsTable_);
  SimpleUInt32ToObjectTable_Free(&outgoingEncryptionTable_);
  SimpleUInt32ToObjectTable_Free(&incomingEncryptionTable_);
  for (HVXDCI_OutgoingPacketList* list : {&urgentPackets, &regularPackets}) {
    // Entries before nextPacket are no longer pending. The kCapacity test keeps the index inside
    // the array whatever numPackets says.
    for (uint32_t i = list->nextPacket; i < list->numPackets && i < HVXDCI_OutgoingPacketList::kCapacity; ++i) {
      list->genericConnection[i].reset();
    }
  }
}

uint16_t HVXDeviceConnectionInfo::nextAvailableLocalCID() {
  // Stops before 65535, because that value is the answer for a full set.
  for (uint32_t cid = 0; cid < 65535; ++cid) {
    // A word with every bit set holds no free CID: skip it whole rather than bit by bit.
    if (cid % 32 == 0 && localCIDSet_[cid / 32] == UINT32_MAX) {
      // The loop's own increment adds the last step: from 32, adding 31 gives 63, and the next
      // pass starts at 64.
      cid += 31;
      continue;
    }
    if (!HVXBitmapTestBit(localCIDSet_.data(), cid)) {
      HVXBitmapSetBit(localCIDSet_.data(), cid);
      char text[8];
      std::snprintf(text, sizeof text, "%04x", cid);
      QLLog(kDeviceConnectionInfoLog, "Assign localCID(%s) from CID set", std::string(text));
      return static_cast<uint16_t>(cid);
    }
  }
  return 65535;
}

void HVXDeviceConnectionInfo::clearLocalCID(uint16_t cid) {
  if (cid == 0) {
    QLLog(kDeviceConnectionInfoLog, "Attempt to clear reserved CID 0, skip.");
    return;
  }
  HVXBitmapClearBit(localCIDSet_.data(), cid);
}

void HVXDeviceConnectionInfo::addBlocksOnLinkConnect(HVXLinkConnectBlock block) {
  // Empty functions are dropped here, since calling one later would throw std::bad_function_call.
  if (block) blocksOnLinkConnect_.push_back(std::move(block));
}

void HVXDeviceConnectionInfo::performBlocksOnLinkConnect() {
  // A callback may add new ones: those wait for the next connect.
  std::vector<HVXLinkConnectBlock> blocks = std::move(blocksOnLinkConnect_);
  blocksOnLinkConnect_.clear();
  for (HVXLinkConnectBlock& block : blocks) block(false, std::nullopt, nullptr);
}

void HVXDeviceConnectionInfo::cancelBlocksOnLinkConnect() {
  std::vector<HVXLinkConnectBlock> blocks = std::move(blocksOnLinkConnect_);
  blocksOnLinkConnect_.clear();
  // Each block is told it was cancelled, which by the callback contract means it must not do its
  // work. The queue was emptied first, so blocks added during these calls stay for a later
  // connect.
  for (HVXLinkConnectBlock& block : blocks) block(true, std::nullopt, nullptr);
}

void HVXDeviceConnectionInfo::cancelBlockOnLinkConnectWithIDCancelSucceeded(const std::optional<std::string>& cancelID,
                                                                           bool* cancelSucceeded) {
  // On this early return *cancelSucceeded is left as the caller set it.
  if (!cancelID || !cancelSucceeded) {
    QLLog(kDeviceConnectionInfoLog, "Cancelling block by ID needs to pass in ID and success var.");
    return;
  }
  *cancelSucceeded = false;
  // Goes by index and reads the size on each pass, because a callback may append blocks and so
  // move the vector's storage.
  for (size_t i = 0; i < blocksOnLinkConnect_.size(); ++i) {
    HVXLinkConnectBlock block = blocksOnLinkConnect_[i];  // a copy: the callback may not outlive its slot
    // Passing an ID makes this a question, not a run: the block sets the flag if the ID is its
    // own. The first to do so is erased and the rest keep their order.
    block(false, cancelID, cancelSucceeded);
    if (*cancelSucceeded) {
      blocksOnLinkConnect_.erase(blocksOnLinkConnect_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void HVXDeviceConnectionInfo::destroyChannel() {
  if (utunChannel) utunChannel->destroy();
  utunChannel.reset();
  // The ring pointers, sizes and UUID are reset together with the channel, so no field describes
  // one that is gone.
  utunNexusUUID = {};
  utunChannelMaxSlotSize = 0;
  utunChannelTxRing = nullptr;
  utunChannelRxRing = nullptr;
  utunChannelRxCount = 0;
  utunChannelRxRingSize = 0;
}

void HVXDeviceConnectionInfo::invalidate() {
  // The watch ends before any descriptor closes, as a closed number can be reused by an unrelated
  // file. watchedSocket itself is not closed here, since it may be the same descriptor as
  // utunSocket or belong to the channel. Each step tests and then resets its field, so a second
  // call, such as the destructor's, finds nothing left to do.
  if (watchedSocket != -1) HVXTransportThreadRemoveSocket(watchedSocket);
  watchedSocket = -1;
  destroyChannel();
  if (vifRef) vifRef->invalidate();
  vifRef.reset();
  if (utunSocket != -1) ::close(utunSocket);
  utunSocket = -1;
}

std::string HVXDeviceConnectionInfo::description() const {
  char self[32];
  std::snprintf(self, sizeof self, "%p", static_cast<const void*>(this));
  char vif[32];
  std::snprintf(vif, sizeof vif, "%p", static_cast<const void*>(vifRef.get()));
  // An empty vifName prints as "-", and the control channel only as yes or none.
  return std::string("<HVXDeviceConnectionInfo ") + self + " vif " + (vifName.empty() ? "-" : vifName) +
         " cbuuid " + cbuuid + " deviceUniqueID " + deviceUniqueID + " vifRef " + vif + " remote " +
         remoteSA.description() + " connections " + std::to_string(connectionsByID_.size()) + " controlChannel " +
         (controlChannel ? "yes" : "none") + ">";
}
