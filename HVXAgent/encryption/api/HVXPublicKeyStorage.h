#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"

class CRNPublicIdentity;

// The public-key store: the daemon's one store of public message-protection keys.
//   Peer keys: what peer lookups returned, filed under (sender URI, peer URI, service) and the
//     destination push token; memory only, fetched again after a restart.
//   Personal keys: the keys of the user's own other devices, by push token and device unique
//     ID; kept in the credential-store item "personal-public-key-cache" (docs/formats.md),
//     written 5 s after the last change.
// URIs are compared exactly as given; an absent sender or peer URI finds and changes nothing.
// Tokens and keys are opaque bytes. Every operation runs on any queue, guarded by the store's
// lock; the identity operations expect the encryption queue of the priority they are given.
class HVXPublicKeyStorage : public hvx::SharedInstance<HVXPublicKeyStorage> {
 public:
  using URI = std::optional<std::string>;

  virtual ~HVXPublicKeyStorage() = default;

  // ---- peer keys ----

  // Stores the token's key (an empty key removes it; an empty token does nothing). A key of one
  // of the user's own devices (sender URI equal to the peer URI ignoring case, on a service other
  // than "com.vexlo.torvik") is kept as a personal key too. Above 300 entries the entries whose
  // peers have no cached tokens are purged.
  virtual void storePublicKeyForTokenForURIFromURIForService(const hvx::Data& key, const hvx::Data& token,
                                                             const URI& uri, const URI& fromURI,
                                                             const std::string& service) = 0;
  // Removes the token's key, and for the user's own URIs its personal key.
  virtual void removePublicKeyForTokenForURIFromURIForService(const hvx::Data& token, const URI& uri,
                                                              const URI& fromURI, const std::string& service) = 0;
  virtual bool hasPublicKeyForTokenForURIFromURIForService(const hvx::Data& token, const URI& uri, const URI& fromURI,
                                                           const std::string& service) = 0;
  // The peer key of the token (personal keys are not consulted); none when absent.
  virtual std::optional<hvx::Data> publicKeyForTokenForURIFromURIForService(const hvx::Data& token, const URI& uri,
                                                                            const URI& fromURI,
                                                                            const std::string& service) = 0;
  // A new public identity from the token's peer key; null without a key or for a key the
  // message-protection library refuses (logged).
  virtual std::shared_ptr<CRNPublicIdentity> copyPublicIdentityForTokenForURIFromURIForServicePriority(
      const hvx::Data& token, const URI& uri, const URI& fromURI, const std::string& service, int64_t priority) = 0;

  // ---- personal keys ----

  // Stores (a non-empty key) or removes (an empty key) the personal key of the token and points
  // the unique ID at the token. Without a unique ID the account registry is asked for the
  // token's device; when it knows none, nothing is stored.
  virtual void storePersonalPublicKeyForTokenUniqueID(const hvx::Data& key, const hvx::Data& token,
                                                      const std::optional<std::string>& uniqueID) = 0;
  virtual std::optional<hvx::Data> personalPublicKeyForUniqueID(const std::string& uniqueID) = 0;
  virtual std::shared_ptr<CRNPublicIdentity> copyPersonalPublicIdentityForUniqueIDPriority(const std::string& uniqueID,
                                                                                          int64_t priority) = 0;
  // Empties the personal keys (the unique-ID index stays) and arms the save.
  virtual void emptyPersonalPublicKeyCache() = 0;

  // ---- the daemon's signals ----

  // Empties the peer and personal key caches and the unique-ID-to-token map, and arms the save
  // so that the emptied store is written (the item is deleted).
  virtual void clearCache() = 0;
  // Writes the key caches and the unique-ID-to-token map to the log.
  virtual void logState() = 0;
};
