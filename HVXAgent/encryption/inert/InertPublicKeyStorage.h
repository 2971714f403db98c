/*
 * Behaves as a public-key store that is permanently empty. Calls that would add a key, clear the
 * cache or write out state are logged, while lookups and removals answer quietly, since an empty
 * store already gives them a correct result.
 */
#pragma once

#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::encryption {

// Stands in for the public-key store where a program does not link the subsystem: holds no
// keys and makes no identity.
class InertPublicKeyStorage final : public ::HVXPublicKeyStorage {
 public:
  void storePublicKeyForTokenForURIFromURIForService(const hvx::Data&, const hvx::Data&, const URI&, const URI&,
                                                     const std::string&) override {
    logNotYetAvailable("HVXPublicKeyStorage", "storePublicKey");
  }
  // Removing from an empty store changes nothing, so the call is complete as it stands.
  void removePublicKeyForTokenForURIFromURIForService(const hvx::Data&, const URI&, const URI&,
                                                      const std::string&) override {}
  // This must agree with publicKeyForTokenForURIFromURIForService, which returns none: a true here
  // would send a caller after a key it cannot get.
  bool hasPublicKeyForTokenForURIFromURIForService(const hvx::Data&, const URI&, const URI&,
                                                   const std::string&) override {
    return false;
  }
  std::optional<hvx::Data> publicKeyForTokenForURIFromURIForService(const hvx::Data&, const URI&, const URI&,
                                                                    const std::string&) override {
    return std::nullopt;
  }
  // With no key data there is nothing to build an identity from, so the pointer is null. Callers
  // have to test it before use, as they do with the real store when a key is missing.
  std::shared_ptr<CRNPublicIdentity> copyPublicIdentityForTokenForURIFromURIForServicePriority(
      const hvx::Data&, const URI&, const URI&, const std::string&, int64_t) override {
    return nullptr;
  }
  // The key is dropped, so a later personalPublicKeyForUniqueID still returns none.
  void storePersonalPublicKeyForTokenUniqueID(const hvx::Data&, const hvx::Data&,
                                              const std::optional<std::string>&) override {
    logNotYetAvailable("HVXPublicKeyStorage", "storePersonalPublicKey");
  }
  std::optional<hvx::Data> personalPublicKeyForUniqueID(const std::string&) override { return std::nullopt; }
  std::shared_ptr<CRNPublicIdentity> copyPersonalPublicIdentityForUniqueIDPriority(const std::string&,
                                                                                  int64_t) override {
    return nullptr;
  }
  void emptyPersonalPublicKeyCache() override {}
  void clearCache() override { logNotYetAvailable("HVXPublicKeyStorage", "clearCache"); }
  void logState() override { logNotYetAvailable("HVXPublicKeyStorage", "logState"); }
};

}  // namespace hvx::encryption
