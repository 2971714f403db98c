#pragma once

#include "HVXAgent/lifecycle/api/HVXAccountSync.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::lifecycle {

// Stands in for the account sync: sends nothing to the paired device.
class InertAccountSync final : public ::HVXAccountSync {
 public:
  void synchronizeAccounts() override { logNotYetAvailable("HVXAccountSync", "synchronizeAccounts"); }
  void synchronizePreferredAccount() override {
    logNotYetAvailable("HVXAccountSync", "synchronizePreferredAccount");
  }
  void incomingSyncMessage(const hvx::ValueDictionary&) override {
    logNotYetAvailable("HVXAccountSync", "incomingSyncMessage");
  }
};

}  // namespace hvx::lifecycle
