#include "platform/resourcetransfer/HVXSocketPairResourceTransferReceiver.h"

#include "platform/paths/RootDirectory.h"

std::filesystem::path HVXSocketPairResourceTransferReceiver::incomingFilePath() {
  return platform::RootDirectory::library() / "IncomingFiles";
}
