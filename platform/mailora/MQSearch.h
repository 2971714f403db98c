#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/mailora/MQCriterion.h"
#include "platform/value/ValueDictionary.h"
#include "platform/weaklink/QLWeakLinkedClass.h"

// The result keys of the sender and the subject; any other key asked for names a header, whose
// values come as a list of strings in file order (absent when the message has none).
inline constexpr std::string_view MQResultsKeySender = "MQResultsKeySender";
inline constexpr std::string_view MQResultsKeySubject = "MQResultsKeySubject";

class MQSearch;

// Hears a search's results and its end, on the utility queue the search runs on.
class MQSearchDelegate {
 public:
  virtual ~MQSearchDelegate() = default;
  // The results found (one dictionary of the asked keys per message); false stops the search.
  virtual bool searchDidFindResults(MQSearch& search, const std::vector<hvx::ValueDictionary>& results) = 0;
  // The search is over (cancelled or not); the error when the store could not be read.
  virtual void searchDidFinishWithError(MQSearch& search, const std::optional<HVXError>& error) = 0;
};

// A running search. cancel() stops it without waiting for its worker: results not yet handed
// over are not, and the end is still reported. Any thread.
class MQSearch : public std::enable_shared_from_this<MQSearch> {
 public:
  virtual ~MQSearch() = default;
  virtual void cancel() = 0;
};

// The component's search, found by name at run time:
//   std::dynamic_pointer_cast<MQSearchService>(QLWeakLinkClass(MQSearchService::kClassName,
//                                                               MQSearchService::kLibraryName))
// No component, no search.
class MQSearchService : public QLWeakLinkedClass {
 public:
  static constexpr std::string_view kLibraryName = "Mailora";
  static constexpr std::string_view kClassName = "MQSearch";

  // Starts a search for the messages matching `criterion`, reporting the `keys` of each to the
  // delegate (held weakly). Null when no search could start.
  virtual std::shared_ptr<MQSearch> findMessageDataMatchingCriterionShouldFetchOnServerDelegate(
      std::vector<std::string> keys, MQCriterion criterion, bool shouldFetch, bool onServer,
      std::weak_ptr<MQSearchDelegate> delegate) = 0;
};

namespace platform {

// This host's mail store: one message file per message (any name not starting with "."),
// directly in `directory`, read in name order; each search runs as a task of the utility queue
// and holds nothing of the service, which may go first. Any thread.
class MailStoreSearchService final : public MQSearchService {
 public:
  explicit MailStoreSearchService(std::filesystem::path directory);
  ~MailStoreSearchService() override;
  MailStoreSearchService(const MailStoreSearchService&) = delete;
  MailStoreSearchService& operator=(const MailStoreSearchService&) = delete;

  std::shared_ptr<MQSearch> findMessageDataMatchingCriterionShouldFetchOnServerDelegate(
      std::vector<std::string> keys, MQCriterion criterion, bool shouldFetch, bool onServer,
      std::weak_ptr<MQSearchDelegate> delegate) override;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  const std::filesystem::path directory_;
};

// Files the service over `directory` as the "Mailora" component of the process's registry.
void registerMailStoreSearchService(const std::filesystem::path& directory);

}  // namespace platform
