#include "platform/keychain/QLKeychain.h"

#include "platform/keychain/SharedCredentialStore.h"

using platform::CredentialStore;
using platform::KeychainStatus;
using platform::SharedCredentialStore;

namespace {

// Writes the status on success as well, so a caller that reuses the variable does not see an
// earlier error.
bool answer(KeychainStatus result, int32_t* status) {
  if (status) *status = platform::statusCode(result);
  return result == KeychainStatus::success;
}

// Runs `call` on the process's store; a store that cannot be opened is a store failure.
template <typename Call>
KeychainStatus withStore(Call call) {
  // The local shared pointer keeps the store alive until the call returns, even if the shared one
  // is let go meanwhile.
  std::shared_ptr<CredentialStore> store = SharedCredentialStore::get();
  if (!store) return KeychainStatus::storeFailure;
  return call(*store);
}

}  // namespace

bool QLGetKeychainData(std::vector<uint8_t>* data, const std::string& service, const std::string& account,
                       const std::optional<std::string>& accessGroup, int32_t* status) {
  return answer(withStore([&](CredentialStore& s) { return s.get(service, account, accessGroup, data); }), status);
}

bool QLSetKeychainData(const std::vector<uint8_t>& data, const std::string& service, const std::string& account,
                       const std::optional<std::string>& accessGroup, int flags, int32_t* status) {
  // Goes through the numbered variant so that the flags check lives in one place.
  return QLSetKeychainDataWithProtection(data, service, account, accessGroup, flags,
                                         platform::protectionClassNumber(platform::kDefaultProtectionClass), status);
}

bool QLSetKeychainDataWithProtection(const std::vector<uint8_t>& data, const std::string& service,
                                     const std::string& account, const std::optional<std::string>& accessGroup,
                                     int flags, int64_t protectionClass, int32_t* status) {
  std::optional<platform::ProtectionClass> c = platform::protectionClassFromNumber(protectionClass);
  // Refused before the store is fetched, so a bad flag or class number gives -50 even when the
  // store cannot be opened. Class number 3, for example, names no class and ends here.
  if (flags != 0 || !c) return answer(KeychainStatus::badParameter, status);
  return answer(withStore([&](CredentialStore& s) { return s.set(service, account, accessGroup, data, *c); }),
                status);
}

bool QLRemoveKeychainData(const std::string& service, const std::string& account, int32_t* status) {
  // The absent group means every group, so this also removes the auth token stored under the same
  // service and account.
  return answer(withStore([&](CredentialStore& s) { return s.remove(service, account, std::nullopt); }), status);
}

bool QLDeleteItemsForService(const std::string& service, int32_t* status) {
  return answer(withStore([&](CredentialStore& s) { return s.removeAllForService(service); }), status);
}

std::optional<std::string> QLGetKeychainAuthToken(const std::string& service, const std::string& account,
                                                  int32_t* status) {
  std::vector<uint8_t> bytes;
  bool found = answer(withStore([&](CredentialStore& s) {
                        // The group is always given, so a generic item with the same service and
                        // account cannot be returned as a token.
                        return s.get(service, account, std::string(kQLKeychainAuthTokenAccessGroup), &bytes);
                      }),
                      status);
  if (!found) return std::nullopt;
  // Built from the byte range, so a token keeps embedded zero bytes, and a stored empty token
  // comes back as an empty string, distinct from none.
  return std::string(bytes.begin(), bytes.end());
}

bool QLSetKeychainAuthToken(const std::string& token, const std::string& service, const std::string& account,
                            int32_t* status) {
  std::vector<uint8_t> bytes(token.begin(), token.end());
  return answer(withStore([&](CredentialStore& s) {
                  // No class is passed, so the default of the store's own set applies, not a
                  // choice made here.
                  return s.set(service, account, std::string(kQLKeychainAuthTokenAccessGroup), bytes);
                }),
                status);
}

bool QLRemoveKeychainAuthToken(const std::string& service, const std::string& account, int32_t* status) {
  return answer(withStore([&](CredentialStore& s) {
                  // Naming the group leaves generic items of the same service and account in
                  // place.
                  return s.remove(service, account, std::string(kQLKeychainAuthTokenAccessGroup));
                }),
                status);
}

std::optional<int64_t> QLKeychainItemCount(int32_t* status) {
  int64_t count = 0;
  // An empty store answers 0 with success; none is kept for a failure, so callers must not treat
  // the two alike.
  if (!answer(withStore([&](CredentialStore& s) { return s.countItems(&count); }), status)) return std::nullopt;
  return count;
}

std::optional<std::map<std::string, int64_t>> QLKeychainItemCountsByService(int32_t* status) {
  std::map<std::string, int64_t> counts;
  if (!answer(withStore([&](CredentialStore& s) { return s.countItemsByService(&counts); }), status)) {
    return std::nullopt;
  }
  return counts;
}
