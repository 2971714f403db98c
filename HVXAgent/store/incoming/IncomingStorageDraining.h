#pragma once

#include <string>

namespace hvx::store {

// What the receive path asks of the offline-storage draining: whether messages from the server's
// storage are being collected, and the notes of each one stored meanwhile. Main queue.
class IncomingStorageDraining {
 public:
  virtual ~IncomingStorageDraining() = default;
  virtual bool _isBulkingStorageMessages() = 0;
  virtual void _noteItemFromStorage(const std::string& storageGuid) = 0;
  virtual void _noteLastItemFromStorage(const std::string& storageGuid) = 0;
};

// The draining until it is built: never collecting, so every stored message is processed at once.
class NotBulkingStorageDraining final : public IncomingStorageDraining {
 public:
  bool _isBulkingStorageMessages() override { return false; }
  void _noteItemFromStorage(const std::string&) override {}
  void _noteLastItemFromStorage(const std::string&) override {}
};

}  // namespace hvx::store
