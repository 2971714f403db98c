// Feeds the paired-device file receiver sequences of resource-transfer messages (start, piece,
// resume request, cancel) decoded from arbitrary bytes, as the connection does: a start makes a
// receiver, a piece is appended, a cancel aborts. No receiver may hold more than it declared,
// a finished file must have its declared size, and once every receiver is gone only finished
// files may stay, all inside the incoming-files directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <system_error>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairResourceTransferMessage.h"
#include "platform/paths/RootDirectory.h"
#include "platform/resourcetransfer/HVXSocketPairResourceTransferReceiver.h"

namespace {

namespace fs = std::filesystem;

// A private root for the process, removed when it exits.
struct ResourceTransferFuzzRoot {
  ResourceTransferFuzzRoot() {
    char templ[] = "/tmp/hvx-rt-fuzz-XXXXXX";
    const char* made = mkdtemp(templ);
    if (!made) std::abort();
    path = made;
    platform::RootDirectory::setCurrent(path);
  }
  ~ResourceTransferFuzzRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

const fs::path& resourceTransferFuzzRoot() {
  static const ResourceTransferFuzzRoot root;
  return root.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = resourceTransferFuzzRoot();
  const fs::path incoming = HVXSocketPairResourceTransferReceiver::incomingFilePath();
  std::error_code ignored;
  fs::remove_all(root / "Library", ignored);
  if (size == 0) return 0;
  const bool resumable = data[0] & 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::map<std::string, std::unique_ptr<HVXSocketPairResourceTransferReceiver>> receivers;
  std::set<fs::path> finished;
  for (int frames = 0; frames < 64 && rest.size() >= HVXSocketPairMessage::headerDataSize(); ++frames) {
    const size_t length = HVXSocketPairMessage::headerDataSize() + HVXSocketPairMessage::dataLengthFromHeaderData(rest);
    if (length > rest.size()) break;
    auto message = std::dynamic_pointer_cast<HVXSocketPairResourceTransferMessage>(
        HVXSocketPairMessage::messageWithData(rest.first(length)));
    rest = rest.subspan(length);
    if (!message) continue;
    const std::string uuid = message->messageUUID().value_or("");
    auto found = receivers.find(uuid);
    switch (message->type()) {
      case platform::kResourceTransferTypeCancel:
        if (found != receivers.end()) {
          found->second->abortTransfer();
          receivers.erase(found);
        }
        continue;
      case platform::kResourceTransferTypeResume:
        continue;
      default:
        break;
    }
    uint8_t error = 0;
    if (found == receivers.end()) {
      auto receiver = HVXSocketPairResourceTransferReceiver::initWithMessageResumeResourceTransfersReceiverError(
          message->fields(), resumable, &error);
      if (!receiver) continue;
      found = receivers.emplace(uuid, std::move(receiver)).first;
    } else if (!found->second->appendMessageReceiverError(message->fields(), &error) && error != 0) {
      receivers.erase(found);
      continue;
    }
    auto& receiver = *found->second;
    if (receiver.totalBytesReceived() > receiver.totalSize()) std::abort();
    if (receiver.path().parent_path() != incoming) std::abort();
    if (receiver.finalizedMessageDictionaryIfDone()) {
      if (fs::file_size(receiver.path(), ignored) != receiver.totalSize()) std::abort();
      finished.insert(receiver.path());
      receivers.erase(found);
    }
  }
  receivers.clear();
  for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
    if (entry.is_directory()) continue;
    if (!finished.count(entry.path())) std::abort();
  }
  return 0;
}
