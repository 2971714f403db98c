#pragma once

// "DisableLocalDelivery" of the daemon's preference domain: YES sends everything through the
// server. Each form of the destination split reads it once per process, the first time it
// splits.
namespace hvx::delivery {

inline constexpr const char* kDisableLocalDeliveryKey = "DisableLocalDelivery";

bool instanceSplitLocalDeliveryDisabled();
bool classSplitLocalDeliveryDisabled();

// Forgets both reads, so that the next split of each form reads the preference again.
void resetLocalDeliveryPreferenceForTesting();

}  // namespace hvx::delivery
