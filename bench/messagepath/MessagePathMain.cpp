// A message's road, each step beside its baseline in the same run: the message store's writes
// (StoreWritesBench.cpp), sealing and opening for one peer device
// (bench/support/ProtectedMessageBench.h), a client's send to the push server
// (ClientSendBench.cpp) and a message from one started daemon's client to another's
// (DeviceToDeviceBench.cpp). The last lines give each step's time as a ratio of its baseline's.
#include "bench/messagepath/ClientSendBench.h"
#include "bench/messagepath/DeviceToDeviceBench.h"
#include "bench/support/BaselineRatioReporter.h"
#include "bench/support/ProtectedMessageBench.h"

int main(int argc, char** argv) {
  hvx::bench::registerProtectedMessageBenchmarks({{"1KiB", 1024}}, /*opening=*/true);
  const int status = hvx::bench::runWithBaselineRatios(argc, argv, /*interleaved=*/true);
  stopClientSendPrograms();
  stopDeviceToDevicePrograms();
  return status;
}
