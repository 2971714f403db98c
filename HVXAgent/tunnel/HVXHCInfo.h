#pragma once

#include <cstdint>

#include "HVXAgent/tunnel/packets/HVXHeaderCompression.h"

// The header-compression record of one flow: the CIDs both sides compress with and the two
// contexts, which it owns. The transport thread's.
class HVXHCInfo {
 public:
  HVXHCInfo() = default;
  ~HVXHCInfo() { invalidate(); }
  HVXHCInfo(const HVXHCInfo&) = delete;
  HVXHCInfo& operator=(const HVXHCInfo&) = delete;

  // 0: this side does not compress yet; 2: the local context exists and packets may go compressed.
  int64_t state = 0;
  uint16_t localCID = 0;
  uint16_t remoteCID = 0;
  uint16_t reqCount = 0;
  uint32_t lastSentSeq = 0;
  uint32_t lastSentAck = 0;

  HVXHCContext* localContext() const { return localContext_; }
  HVXHCContext* remoteContext() const { return remoteContext_; }
  // Each frees the context it replaces.
  void setLocalContext(HVXHCContext* context) {
    if (localContext_ != context) HVXHC_RemoveContext(localContext_);
    localContext_ = context;
  }
  void setRemoteContext(HVXHCContext* context) {
    if (remoteContext_ != context) HVXHC_RemoveContext(remoteContext_);
    remoteContext_ = context;
  }
  // Frees both contexts.
  void invalidate() {
    setLocalContext(nullptr);
    setRemoteContext(nullptr);
  }

 private:
  HVXHCContext* localContext_ = nullptr;
  HVXHCContext* remoteContext_ = nullptr;
};
