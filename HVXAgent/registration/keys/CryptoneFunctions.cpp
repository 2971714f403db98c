/*
 * Finds the library's functions by name at run time and remembers each result. Every accessor
 * hands lookUp() its own cell, its own flag and the symbol's name; one mutex guards them all, so
 * accessors may be called from several threads.
 */
#include "HVXAgent/registration/keys/CryptoneFunctions.h"

#include "platform/weaklink/QLWeakLink.h"

namespace hvx::registration::keys {

template <typename F>
F CryptoneFunctions::lookUp(F* cell, bool* looked, const char* name) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The flag, not the pointer, marks a finished lookup, so a null result is remembered too and the
  // name is not looked up again.
  if (!*looked) {
    *looked = true;
    *cell = reinterpret_cast<F>(QLWeakLinkSymbol(name, kCryptoneLibraryName));
  }
  return *cell;
}

// An accessor needs a flag index no other uses: with a shared one, the second lookup would be
// skipped and its cell returned unfilled. The cast is unchecked, so name and function type must
// agree.
CRNFullIdentityCreateWithProtClassFunction CryptoneFunctions::createWithProtClass() {
  return lookUp(&createWithProtClass_, &looked_[0], "CRNFullIdentityCreateWithProtClass");
}
CRNFullIdentityCreateFromDataFunction CryptoneFunctions::createFromData() {
  return lookUp(&createFromData_, &looked_[1], "CRNFullIdentityCreateFromData");
}
CRNFIAppendSerializationFunction CryptoneFunctions::appendSerialization() {
  return lookUp(&appendSerialization_, &looked_[2], "CRNFIAppendSerialization");
}
CRNPublicIdentityCopyFromPrivateFunction CryptoneFunctions::copyPublicFromPrivate() {
  return lookUp(&copyPublicFromPrivate_, &looked_[3], "CRNPublicIdentityCopyFromPrivate");
}
CRNPIAppendSerializationFunction CryptoneFunctions::appendPublicSerialization() {
  return lookUp(&appendPublicSerialization_, &looked_[4], "CRNPIAppendSerialization");
}
CRNFIPurgeFromKeychainFunction CryptoneFunctions::purgeFromKeychain() {
  return lookUp(&purgeFromKeychain_, &looked_[5], "CRNFIPurgeFromKeychain");
}
CRNFICopyProtClassFunction CryptoneFunctions::copyProtClass() {
  return lookUp(&copyProtClass_, &looked_[6], "CRNFICopyProtClass");
}
CRNFIUpdateProtClassFunction CryptoneFunctions::updateProtClass() {
  return lookUp(&updateProtClass_, &looked_[7], "CRNFIUpdateProtClass");
}

}  // namespace hvx::registration::keys
