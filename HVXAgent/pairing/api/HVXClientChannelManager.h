#pragma once

#include "platform/instances/SharedInstance.h"

// The client-channel manager: the data channels between clients and the paired device.
// Created on first use during the daemon's deferred start-up; nothing else of it is asked for
// yet.
class HVXClientChannelManager : public hvx::SharedInstance<HVXClientChannelManager> {
 public:
  virtual ~HVXClientChannelManager() = default;
};
