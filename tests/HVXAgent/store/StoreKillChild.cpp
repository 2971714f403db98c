// A process that stores outgoing rows in the class D database of the root it is given, one at a
// time, and prints "committed <guid> <record ID>" once each create has returned. The kill test
// SIGKILLs it at some point and checks that every printed row is in the file.
#include <cstdio>
#include <memory>
#include <string>

#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/records/HVXOutgoingMessageRecord.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "platform/system/QLSystemMonitor.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT COUNT\n", argv[0]);
    return 2;
  }
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  platform::RootDirectory::setCurrent(argv[1]);
  std::shared_ptr<QLSystemMonitor> monitor =
      QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
  hvx::Instances::setFactory<hvx::store::HVXDatabaseStoreTable>(
      [monitor] { return std::make_shared<hvx::store::HVXDatabaseStoreTable>([monitor] { return monitor; }); });
  const int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    HVXOutgoingMessageRecordValues values;
    values.guid = "kill-" + std::to_string(i);
    values.accountGUID = "account";
    values.data = std::vector<uint8_t>(512, static_cast<uint8_t>(i));
    values.priority = 200;
    HVXOutgoingMessageRecordRef handle = hvx::_HVXOutgoingMessageRecordCreate(values, kHVXDataProtectionClassD);
    if (!handle) return 1;
    std::printf("committed %s %lld\n", values.guid->c_str(), static_cast<long long>(handle->recordID));
    std::fflush(stdout);
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
