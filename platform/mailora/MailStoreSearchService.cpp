#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/log/QLLog.h"
#include "platform/mailora/MQSearch.h"
#include "platform/mailora/MailStoreMessage.h"
#include "platform/runtime/Queue.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace platform {

namespace {

// Bounds the paths one search gathers. Reaching it is not an error; the search goes on with those
// it has.
constexpr size_t kMaxMessageFiles = 10000;

class StoreSearch final : public MQSearch {
 public:
  void cancel() override { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The size is checked first so that a large file is never loaded. A file that has vanished or
// cannot be opened gives none, and the search passes over it without reporting an error.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > MailStoreMessage::kMaxBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

hvx::ValueDictionary resultFor(const MailStoreMessage& message, const std::vector<std::string>& keys) {
  hvx::ValueDictionary result;
  for (const std::string& key : keys) {
    if (key == MQResultsKeySender) {
      result.set(key, hvx::Value(message.sender));
    } else if (key == MQResultsKeySubject) {
      result.set(key, hvx::Value(message.subject));
    } else {
      std::string name = key;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      // The parser stores header names in lower case, so the key is lowered for the lookup but
      // kept as asked in the result: "Message-ID" finds "message-id" and is reported as
      // "Message-ID".
      auto found = message.headers.find(name);
      if (found == message.headers.end()) continue;
      hvx::Value::Array values;
      for (const std::string& value : found->second) values.push_back(hvx::Value(value));
      result.set(key, hvx::Value(std::move(values)));
    }
  }
  return result;
}

}  // namespace

MailStoreSearchService::MailStoreSearchService(std::filesystem::path directory) : directory_(std::move(directory)) {}

MailStoreSearchService::~MailStoreSearchService() = default;

std::shared_ptr<MQSearch> MailStoreSearchService::findMessageDataMatchingCriterionShouldFetchOnServerDelegate(
    std::vector<std::string> keys, MQCriterion criterion, bool, bool, std::weak_ptr<MQSearchDelegate> delegate) {
  auto search = std::make_shared<StoreSearch>();
  // The search reads files: it runs on the utility queue, holding nothing of the service.
  Queue::global(QualityOfService::Utility).async([directory = directory_, keys = std::move(keys),
                                                  criterion = std::move(criterion), delegate = std::move(delegate),
                                                  search] {
    std::optional<HVXError> error;
    std::vector<std::filesystem::path> files;
    std::error_code listing;
    for (std::filesystem::directory_iterator it(directory, listing), end; !listing && it != end;
         it.increment(listing)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.front() == '.' || !it->is_regular_file()) continue;
      if (files.size() == kMaxMessageFiles) break;
      files.push_back(it->path());
    }
    if (listing) error = HVXError("com.vexlo.mailora", listing.value());
    std::sort(files.begin(), files.end());
    std::vector<hvx::ValueDictionary> results;
    for (const auto& path : files) {
      if (search->cancelled()) break;
      const std::optional<std::string> text = readFile(path);
      const std::optional<MailStoreMessage> message = text ? MailStoreMessage::parse(*text) : std::nullopt;
      if (message && criterion.matches(*message)) results.push_back(resultFor(*message, keys));
    }
    if (!results.empty() && !search->cancelled()) {
      if (auto listener = delegate.lock()) listener->searchDidFindResults(*search, results);
    }
    if (auto listener = delegate.lock()) listener->searchDidFinishWithError(*search, error);
  });
  return search;
}

void registerMailStoreSearchService(const std::filesystem::path& directory) {
  hvx::WeakLinkRegistry::shared()->registerClass(std::string(MQSearchService::kLibraryName),
                                                 std::string(MQSearchService::kClassName),
                                                 std::make_shared<MailStoreSearchService>(directory));
}

}  // namespace platform
