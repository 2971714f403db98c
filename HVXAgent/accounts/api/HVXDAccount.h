#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;
class HVXVexloRegistration;

// One account: one login on one service. What the daemon core, the restrictions and the account
// registry ask of it; the account subsystem implements it. Shared by the registry and whoever
// holds it; main queue unless said.
class HVXDAccount {
 public:
  virtual ~HVXDAccount() = default;

  // ---- fields and derived values ----
  virtual std::string uniqueID() const = 0;                      // the account's GUID key; any thread
  virtual std::shared_ptr<HVXDService> service() const = 0;      // compared by identity
  virtual std::optional<std::string> serviceType() const = 0;    // registration service type
  virtual int64_t accountType() const = 0;                       // 0 phone number, 1 Vexlo ID, 2 Local
  virtual std::optional<std::string> loginID() const = 0;        // may be empty or absent
  virtual hvx::ValueDictionary accountInfo() const = 0;          // a copy of the persisted dictionary
  virtual int64_t registrationStatus() const = 0;                // -1, 1..5; 0 when none is stored
  virtual int64_t registrationError() const = 0;                 // 0 when none is stored
  virtual bool isRegistered() const = 0;                         // status 5
  virtual bool isEnabled() const = 0;                            // the registry's enabled set holds it
  virtual bool isAdHocAccount() const = 0;
  virtual bool isUserDisabled() const = 0;
  virtual bool hasEverRegistered() const = 0;
  virtual std::vector<std::string> vettedAliases() const = 0;
  virtual std::optional<std::string> ksID() const = 0;
  virtual std::optional<std::string> ksHandle() const = 0;
  virtual std::vector<std::string> uris() const = 0;             // registered URIs of the primary record
  virtual std::vector<std::string> aliasStrings() const = 0;     // those URIs without their type prefix
  virtual std::shared_ptr<HVXVexloRegistration> registration() const = 0;
  virtual std::shared_ptr<HVXVexloRegistration> primaryRegistration() const = 0;  // an ad hoc account's primary's
  virtual std::vector<std::shared_ptr<HVXDAccount>> adHocAccounts() const = 0;    // possibly empty
  virtual std::shared_ptr<HVXDAccount> primaryAccount() const = 0;                // null for a primary account
  virtual std::optional<std::string> primaryAccountUniqueID() const = 0;
  virtual std::vector<std::shared_ptr<HVXDAccount>> linkedAccounts() const = 0;   // empty when none
  virtual bool isUsableForSending() const = 0;
  virtual bool shouldRegisterUsingKSHandle() const = 0;
  virtual std::optional<hvx::Value::Array> dependentRegistrations() const = 0;    // none when none
  virtual std::optional<hvx::ValueDictionary> defaultPairedDependentRegistration() const = 0;
  virtual std::string smallDescription() const = 0;  // "<service:login:type:uniqueID:registered>"

  // accountInfo with the unique ID and the service identifier added: the payload of the account
  // events and the per-account entry of a client's setup dictionary.
  virtual hvx::ValueDictionary accountSetupInfo() const = 0;

  // ---- accountInfo and state ----
  // Writes one entry directly (no notification, no save); a missing object or key is refused
  // with a warning.
  virtual void setObjectForKey(const std::optional<hvx::Value>& object, const std::optional<std::string>& key) = 0;
  // Writes the user-disabled mark through the defaults write (listeners told, save scheduled).
  virtual void setIsUserDisabled(bool disabled) = 0;
  // While set, accountInfo writes are neither diffed nor broadcast.
  virtual void setIsBeingRemoved(bool beingRemoved) = 0;
  // Cancels the pending delayed broadcast of accountInfo changes.
  virtual void cleanupAccount() = 0;
  // True when the primary registration lists the URI (exact comparison); false for none.
  virtual bool hasAliasURI(const std::optional<std::string>& uri) const = 0;
  // The identity (registration certificate, data) for ID queries from that URI; none without one.
  virtual std::optional<hvx::Value> _certForFromURI(const std::string& fromURI) const = 0;
  // In memory: the restrictions disabled this account.
  virtual bool wasDisabledAutomatically() const = 0;
  virtual void setWasDisabledAutomatically(bool disabled) = 0;
  // Calls `block` once for the account and then once for each ad hoc account, on the caller's
  // queue; nothing without a block.
  virtual void _broadcastAccountMessageBlock(const std::function<void(const std::shared_ptr<HVXDAccount>&)>& block) = 0;
  // Enables the account through the registry and registers it when it should. `completion` (may
  // be null) is called once with the account, at once when the status is already 5 or -1, else
  // when registration ends in either.
  virtual void setupAccountWithCompletionBlock(
      hvx::UniqueFunction<void(const std::shared_ptr<HVXDAccount>&)> completion) = 0;
  // Applies an accountInfo dictionary: aliases by difference, the other keys through the
  // defaults write, then the linked accounts.
  virtual void _updateAccountWithAccountInfo(const hvx::ValueDictionary& accountInfo) = 0;
  // The defaults write: applies the changes and schedules the registry's delayed save.
  virtual void _writeAccountDefaultsForce(const hvx::ValueDictionary& defaults, bool force) = 0;

  // ---- registration lifecycle ----
  virtual void activateRegistration() = 0;
  virtual void deactivateRegistration() = 0;
  virtual void registerAccount() = 0;
  virtual void refreshAdHocServiceNames() = 0;
  virtual void _reregisterAndReProvision() = 0;
  virtual void _issueDependantCheck() = 0;
  virtual void _updateHandles(bool force) = 0;
  virtual void gdrReAuthenticateIfNecessary() = 0;
};
