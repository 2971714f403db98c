#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/authentication/api/HVXVexloEmailInterface.h"
#include "platform/mailora/MQSearch.h"
#include "platform/notifications/ListenerList.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::authentication {

// The vetting e-mail watcher over the mail-services component ("Mailora", found by name at run
// time; without it no search starts). A watch searches the mail store for a message from one of
// the vetting senders to the watched address; a search without a usable token is repeated 30 s
// after it ends, up to attempt 10. Main queue, but for the search delegate, which the component
// calls on its worker thread: it only posts to the main queue and never waits for it, so that a
// cancel on the main queue can never wait on the worker.
class HVXVexloEmailInterface final : public ::HVXVexloEmailInterface,
                                     public MQSearchDelegate,
                                     public std::enable_shared_from_this<HVXVexloEmailInterface> {
 public:
  static constexpr int64_t kLastAttempt = 10;
  static constexpr double kRetryDelay = 30;
  static constexpr const char* kVettingTokenHeader = "x-ks-vetting-token";
  static constexpr const char* kSendersBagKey = "ks-vetting-email-from";
  // The account service's own sender, when the bag names none.
  static constexpr const char* kBuiltInSender = "id-vetting@vexlo.invalid";

  static std::shared_ptr<HVXVexloEmailInterface> create();
  ~HVXVexloEmailInterface() override;

  bool startMonitoringForEmailRegistrationInfo(const std::string& email, const Registration& registration) override;
  bool cancelMonitoringForEmailRegistrationInfo(const std::string& email, const Registration& registration) override;
  void addListener(const std::shared_ptr<HVXVexloEmailInterfaceListener>& listener) override;
  void removeListener(const HVXVexloEmailInterfaceListener* listener) override;

  // ---- MQSearchDelegate (the component's worker thread) ----
  bool searchDidFindResults(MQSearch& search, const std::vector<hvx::ValueDictionary>& results) override;
  void searchDidFinishWithError(MQSearch& search, const std::optional<HVXError>& error) override;

  // The sender addresses searched for: the bag's list, or the built-in sender.
  static std::vector<std::string> vettingSenders();
  // One branch per sender: sender contains it and any recipient contains the address in lower
  // case; any branch is enough.
  static MQCriterion criterionForEmail(const std::string& email, const std::vector<std::string>& senders);

  // The watched addresses and their attempt numbers (for tests and logs).
  std::map<std::string, int64_t> watchedAttempts() const;

 private:
  struct SearchRecord {
    Registration registration;
    std::shared_ptr<MQSearch> search;
    int64_t attempt = 0;
  };

  HVXVexloEmailInterface() = default;

  void _startSearchingForRegistrationEmailRegistrationInfoAttempt(const std::string& email,
                                                                  const Registration& registration, int64_t attempt);
  void _cancelSearchesForEmail(const std::string& email);
  void _cancelAllSearches();
  // The address whose record holds this very search; none.
  std::optional<std::string> _emailForSearch(const MQSearch* search) const;
  void foundResults(const MQSearch* search, std::vector<hvx::ValueDictionary> results);
  void searchFinished(const MQSearch* search);

  std::map<std::string, SearchRecord> currentSearches_;
  hvx::ListenerList<HVXVexloEmailInterfaceListener> handlers_;
};

}  // namespace hvx::authentication
