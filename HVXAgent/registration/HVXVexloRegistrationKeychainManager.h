#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "platform/system/QLSystemMonitorListener.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

class QLSystemMonitor;
class QLTimer;

namespace hvx::registration {

// The registration store (::HVXVexloRegistrationKeychainManager gives what the records and the
// other subsystems use of it): one credential-store item whose data is a binary property list
// (the blob) holding the dictionary form of every record, the authentication certificate of
// every user ID and the phone-number signature with its number. The decoded copy is loaded on first use, written back 0.5 s after a change (changes in that
// window share one write), written and dropped 120 s after the last use. Formats and limits:
// docs/formats.md, "Registration blob".
//
// A change the credential store does not hold yet (the copy could not be read, or its write is
// still to come) is kept aside and applied again over every read, a later change of the same
// record winning; it is dropped once a write has stored it. So neither a store that could not be
// read (before the first unlock, a failed read) nor a reload after the system's migration loses
// a change it answered yes to.
//
// Every operation takes one recursive lock, so operations nest on one thread (a load reads
// records, which ask the store for their signature) and the store may be used from any thread;
// the purge timer lives on the main queue, the deferred write runs on the main queue. The store
// is an early listener of the system monitor from its creation on.
class HVXVexloRegistrationKeychainManager final
    : public ::HVXVexloRegistrationKeychainManager,
      public QLSystemMonitorListener,
      public std::enable_shared_from_this<HVXVexloRegistrationKeychainManager> {
 public:
  // Seconds between a change and its write, and between the last use and the purge.
  static constexpr double kSaveDelaySeconds = 0.5;
  static constexpr double kPurgeIntervalSeconds = 120;
  // More stored records than this make an add drop the oldest first.
  static constexpr size_t kMaxRegistrations = 40;
  // The name of the pre-exit flush that writes a pending save.
  static constexpr const char* kPreExitFlushName = "registration-keychain";

  // The factory halvixd (or a test) installs for sharedInstance(): a new store, unloaded, an
  // early listener of the shared system monitor, with its pre-exit flush registered. Never
  // null. Any thread.
  static std::shared_ptr<HVXVexloRegistrationKeychainManager> create();
  ~HVXVexloRegistrationKeychainManager() override;

  // A copy of the record list in load order (empty when none); loads if needed. Any thread.
  std::vector<Registration> registrations() override;

  // The first record with that registration type, the same service type and a store comparison
  // value equal to `value`; none when no record matches. Loads if needed. Any thread.
  Registration registrationWithServiceTypeRegistrationTypeValue(const std::optional<std::string>& serviceType,
                                                                int64_t registrationType,
                                                                const std::optional<std::string>& value) override;

  // Replaces the record that is the same store entry (or appends), moves it to the end, drops
  // the oldest record when more than kMaxRegistrations others remain, and schedules a save.
  // True; false for null. Any thread.
  bool addRegistration(const Registration& registration) override;

  // Removes the first record that is the same store entry and schedules a save: true; false
  // when none matches (or null); while the store cannot be read only records added since
  // match. Any thread.
  bool removeRegistration(const Registration& registration) override;

  // Empties the record list and writes the blob at once: the write's result. False, changing
  // nothing, while the store cannot be read. Any thread.
  bool removeAllRegistrations() override;

  // The certificate stored for `userID`; none for an empty ID (without loading) or when none is
  // stored. Any thread.
  std::optional<hvx::Data> authenticationCertForID(const std::optional<std::string>& userID) override;

  // Stores `cert` for `userID` (none removes it) and schedules a save; nothing for an empty
  // ID. Any thread.
  void setAuthenticationCertForID(const std::optional<hvx::Data>& cert,
                                  const std::optional<std::string>& userID) override;

  // The stored phone-number signature, none when there is none; when it is non-empty and
  // `mainID` is given, *mainID receives its phone number (untouched otherwise). Any thread.
  std::optional<std::string> smsSignatureAndMainID(std::optional<std::string>* mainID) override;

  // Stores the signature and its phone number when both are non-empty, otherwise removes both;
  // schedules a save. Any thread.
  void setSMSSignatureMainID(const std::optional<std::string>& signature,
                             const std::optional<std::string>& mainID) override;

  // Schedules a save: true. Any thread.
  bool saveToKeychain() override;

  // Writes the loaded copy now (the deferred write, if one is scheduled, writes again): the
  // write's result. Unloaded (the store could not be read), the changes stay aside for the
  // scheduled write and this is false. Any thread.
  bool saveToKeychainAtOnce() override;

  // Reads the credential store now, replacing the in-memory copy. Does not mark the store
  // loaded; an unreadable state (store upgrading, class not yet available) leaves the copy
  // unchanged and the store unloaded. Any thread.
  void reloadFromKeychain() override;

  // The system monitor's callback once the system's data migration is done: reloads. Any thread.
  void systemDidFinishMigration() override;
  // The first unlock since boot: a store left unloaded with changes aside loads now, which
  // schedules their write. Main queue.
  void systemDidLeaveFirstDataProtectionLock() override;

  // The item names of blob version `version`.
  static std::string keychainServiceForVersion(uint32_t version);
  static std::string keychainAccountForVersion(uint32_t version);
  static std::string keychainAccessGroupForVersion(uint32_t version);
  // Where a blob the store could not read is kept for repair before the store starts empty.
  static std::string refusedBlobAccountForVersion(uint32_t version);

  // ---- Internal operations (public for the tests and the record's reads) ----

  // Loads when not loaded, then pushes the purge 120 s further. Any thread.
  void _loadIfNeeded();
  // Arms or moves the purge timer to 120 s from now, on the main queue.
  void _setPurgeTimer();
  // The purge: writes the blob and drops the in-memory copy; a failed write keeps the copy
  // loaded and re-arms the purge. An unloaded store with changes aside tries to load instead
  // (and arms the purge again). Main queue.
  void _flush();
  // Schedules one write 0.5 s from now unless one is pending, posts the changed name: true.
  bool _saveToKeychain();
  // Writes the blob now: true when stored; false when nothing is loaded, the blob cannot be
  // encoded or the credential store refuses it. Any thread.
  bool _saveToKeychainNow();
  // Replaces the in-memory copy from a blob dictionary (null: empty). Any thread.
  void _reloadFromDictionary(const hvx::ValueDictionary* dictionary);

  bool isLoadedForTesting();
  bool isSavePendingForTesting();
  // How many changes wait for a write.
  size_t unsavedChangeCountForTesting();

  HVXVexloRegistrationKeychainManager(const HVXVexloRegistrationKeychainManager&) = delete;
  HVXVexloRegistrationKeychainManager& operator=(const HVXVexloRegistrationKeychainManager&) = delete;

 private:
  struct PrivateTag {};

 public:
  explicit HVXVexloRegistrationKeychainManager(PrivateTag) {}

 private:
  // What reading the credential store found.
  enum class ReadOutcome { loaded, unavailable };
  // One change not yet in the credential store.
  struct UnsavedChange {
    enum class Kind { addRegistration, removeRegistration, removeAllRegistrations, authenticationCert, smsSignature };
    Kind kind = Kind::addRegistration;
    Registration registration;             // addRegistration, removeRegistration
    std::string userID;                    // authenticationCert
    std::optional<hvx::Data> cert;         // authenticationCert; none removes it
    std::optional<std::string> signature;  // smsSignature: both non-empty set it, else it is removed
    std::optional<std::string> mainID;

    static UnsavedChange ofRecord(Kind kind, Registration registration) {
      UnsavedChange change;
      change.kind = kind;
      change.registration = std::move(registration);
      return change;
    }
  };

  ReadOutcome readFromCredentialStore();
  void readMarkingLoaded(bool markLoaded);
  bool keepRefusedBlob(uint32_t version, const hvx::Data& bytes);
  void runPreExitFlush();
  void cancelPurgeTimerOnMain();
  static void postChangedNotification();
  bool hasUnsavedChangesWhileUnloaded();

  // The changes as they act on the in-memory copy; under the lock.
  void addToCopy(const Registration& registration);
  bool removeFromCopy(const Registration& registration);
  void setCertInCopy(const std::string& userID, const std::optional<hvx::Data>& cert);
  void setSignatureInCopy(const std::optional<std::string>& signature, const std::optional<std::string>& mainID);
  void applyToCopy(const UnsavedChange& change);
  // Keeps `change` aside until a write stores it, dropping an earlier change it overrides.
  void noteUnsaved(UnsavedChange change);

  // Guards every field below but purgeTimer_ and monitor_. Recursive because the store is
  // called back under it: the records a load builds ask it for their certificate and
  // phone-number signature (authenticationCertForID, smsSignatureAndMainID) while the load holds
  // it, and the public operations run _loadIfNeeded and _saveToKeychain under it.
  std::recursive_mutex lock_;
  std::vector<Registration> registrationData_;
  std::map<std::string, hvx::Data> authenticationCerts_;
  std::map<std::string, std::string> smsSignatures_;
  bool loaded_ = false;
  // A deferred write is scheduled. One store per process, so this is the process's mark.
  bool savePending_ = false;
  // The changes since the last write that stored the copy, oldest first.
  std::vector<UnsavedChange> unsaved_;
  // Touched only on the main queue.
  std::shared_ptr<QLTimer> purgeTimer_;
  // Set once by create(), before the store is handed out.
  std::weak_ptr<QLSystemMonitor> monitor_;
};

}  // namespace hvx::registration
