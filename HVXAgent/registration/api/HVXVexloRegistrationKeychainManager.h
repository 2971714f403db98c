#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"

class HVXVexloRegistration;

// The one place where registration state survives a restart: the dictionary form of every
// registration record, the authentication certificate of every user ID and the phone-number
// signature with its number, kept in one credential-store item (docs/formats.md, "Registration
// blob"). Loaded on first use; a change is written shortly after it and never lost to a store
// that could not be read. halvixd installs the registration subsystem's store as the shared
// instance. Every operation may be called from any thread, and operations nest.
class HVXVexloRegistrationKeychainManager : public hvx::SharedInstance<HVXVexloRegistrationKeychainManager> {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~HVXVexloRegistrationKeychainManager() = default;

  // A copy of the record list in load order (empty when none); loads if needed.
  virtual std::vector<Registration> registrations() = 0;

  // The first record with that registration type, the same service type and a store comparison
  // value equal to `value`; none when no record matches. Loads if needed.
  virtual Registration registrationWithServiceTypeRegistrationTypeValue(const std::optional<std::string>& serviceType,
                                                                        int64_t registrationType,
                                                                        const std::optional<std::string>& value) = 0;

  // Replaces the record that is the same store entry (or appends), moves it to the end, drops
  // the oldest record when the list is full, and schedules a save. True; false for null.
  virtual bool addRegistration(const Registration& registration) = 0;

  // Removes the first record that is the same store entry and schedules a save: true; false
  // when none matches (or null); while the store cannot be read only records added since
  // match.
  virtual bool removeRegistration(const Registration& registration) = 0;

  // Empties the record list and writes the blob at once: the write's result. False, changing
  // nothing, while the store cannot be read.
  virtual bool removeAllRegistrations() = 0;

  // The certificate stored for `userID`; none for an empty ID (without loading) or when none is
  // stored.
  virtual std::optional<hvx::Data> authenticationCertForID(const std::optional<std::string>& userID) = 0;

  // Stores `cert` for `userID` (none removes it) and schedules a save; nothing for an empty ID.
  virtual void setAuthenticationCertForID(const std::optional<hvx::Data>& cert,
                                          const std::optional<std::string>& userID) = 0;

  // The stored phone-number signature, none when there is none; when it is non-empty and
  // `mainID` is given, *mainID receives its phone number (untouched otherwise).
  virtual std::optional<std::string> smsSignatureAndMainID(std::optional<std::string>* mainID) = 0;

  // Stores the signature and its phone number when both are non-empty, otherwise removes both;
  // schedules a save.
  virtual void setSMSSignatureMainID(const std::optional<std::string>& signature,
                                     const std::optional<std::string>& mainID) = 0;

  // Schedules a save: true.
  virtual bool saveToKeychain() = 0;

  // Writes what the store holds now rather than after the save delay, for a change that must
  // survive the daemon's end right after it (a registration just completed): true when it is
  // stored. A store that writes nothing at once schedules the save and answers false.
  virtual bool saveToKeychainAtOnce() = 0;

  // Reads the credential store now, replacing the in-memory copy. An unreadable state (store
  // upgrading, class not yet available) leaves the copy unchanged.
  virtual void reloadFromKeychain() = 0;
};
