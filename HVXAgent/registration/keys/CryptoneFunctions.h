#pragma once

#include <mutex>

#include "platform/crypto/CryptoneSymbols.h"

namespace hvx::registration::keys {

// The message-protection library's functions, looked up by name in "Cryptone" on first use and
// kept. A function the library does not export stays null, and the operation that needs it
// counts as failed. Any thread.
class CryptoneFunctions {
 public:
  CRNFullIdentityCreateWithProtClassFunction createWithProtClass();
  CRNFullIdentityCreateFromDataFunction createFromData();
  CRNFIAppendSerializationFunction appendSerialization();
  CRNPublicIdentityCopyFromPrivateFunction copyPublicFromPrivate();
  CRNPIAppendSerializationFunction appendPublicSerialization();
  CRNFIPurgeFromKeychainFunction purgeFromKeychain();
  CRNFICopyProtClassFunction copyProtClass();
  CRNFIUpdateProtClassFunction updateProtClass();

 private:
  template <typename F>
  F lookUp(F* cell, bool* looked, const char* name);

  std::mutex mutex_;
  CRNFullIdentityCreateWithProtClassFunction createWithProtClass_ = nullptr;
  CRNFullIdentityCreateFromDataFunction createFromData_ = nullptr;
  CRNFIAppendSerializationFunction appendSerialization_ = nullptr;
  CRNPublicIdentityCopyFromPrivateFunction copyPublicFromPrivate_ = nullptr;
  CRNPIAppendSerializationFunction appendPublicSerialization_ = nullptr;
  CRNFIPurgeFromKeychainFunction purgeFromKeychain_ = nullptr;
  CRNFICopyProtClassFunction copyProtClass_ = nullptr;
  CRNFIUpdateProtClassFunction updateProtClass_ = nullptr;
  bool looked_[8] = {};
};

}  // namespace hvx::registration::keys
