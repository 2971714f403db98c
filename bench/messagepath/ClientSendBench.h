#pragma once

// Stops what the client-send benchmarks started (halvixd, hvx-directoryd, hvx-pushd), if they
// started anything; called once the benchmarks have run.
void stopClientSendPrograms();
