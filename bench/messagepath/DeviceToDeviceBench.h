#pragma once

// Stops what the device-to-device benchmarks started (two halvixd, hvx-directoryd, hvx-pushd),
// if they started anything; called once the benchmarks have run.
void stopDeviceToDevicePrograms();
