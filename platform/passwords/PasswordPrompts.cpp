/*
 * Keeps the list of prompts waiting for an answer and delivers each outcome to its completion.
 * Answering and cancelling both remove the entry through take and then pass it to finish, which
 * posts the completion to the entry's queue. Because removal happens under the mutex, two callers
 * can't finish the same prompt. Shutdown and destruction swap the whole list out instead.
 * Completions are run or posted only after the mutex is released, so they don't run under this
 * lock.
 */
#include "platform/passwords/PasswordPrompts.h"

#include <algorithm>
#include <utility>

#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Clock.h"

namespace {

constexpr hvx::LogHandle kPromptLog = OSLogHandleForHVXCategory("PasswordManager");

}  // namespace

PasswordPrompts::~PasswordPrompts() {
  std::vector<Entry> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(entries_);
  }
  for (Entry& entry : left) {
    if (entry.completion) entry.completion(std::nullopt);
  }
}

std::string PasswordPrompts::add(std::string username, std::string service, bool badPassword,
                                 bool showForgotPassword, bool shouldRememberPassword, platform::Queue queue,
                                 Completion completion) {
  // Copied before the moves below empty the parameters. Only the truncated form of the user name
  // reaches the log.
  const std::string loggedUser = QLTruncatedLoggingStringForString(username);
  const std::string loggedService = service;
  Entry entry;
  entry.pending.username = std::move(username);
  entry.pending.service = std::move(service);
  entry.pending.badPassword = badPassword;
  entry.pending.showForgotPassword = showForgotPassword;
  entry.pending.shouldRememberPassword = shouldRememberPassword;
  entry.pending.asked = platform::Clock::now();
  entry.queue = std::move(queue);
  entry.completion = std::move(completion);
  std::string promptID;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering and appending share one lock, so the list stays in ID order, oldest first. The
    // first prompt gets "1", the next "2".
    promptID = std::to_string(nextID_++);
    entry.pending.promptID = promptID;
    entries_.push_back(std::move(entry));
  }
  QLLog(kPromptLog, "Password prompt %@ for the account %@ on %@ waits for an answer", promptID, loggedUser,
        loggedService);
  return promptID;
}

std::vector<PasswordPrompts::Pending> PasswordPrompts::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Pending> list;
  list.reserve(entries_.size());
  for (const Entry& entry : entries_) list.push_back(entry.pending);
  return list;
}

// The entry is moved out before the erase, which would otherwise destroy its completion. Erasing
// keeps the order of the rest.
std::optional<PasswordPrompts::Entry> PasswordPrompts::take(const std::string& promptID) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&promptID](const Entry& entry) { return entry.pending.promptID == promptID; });
  if (found == entries_.end()) return std::nullopt;
  Entry entry = std::move(*found);
  entries_.erase(found);
  return entry;
}

void PasswordPrompts::finish(Entry entry, std::optional<hvx::SensitiveString> password) {
  if (!entry.completion) return;
  // The lambda is mutable because it moves the password out of its own capture into the
  // completion.
  entry.queue.async([completion = std::move(entry.completion), password = std::move(password)]() mutable {
    completion(std::move(password));
  });
}

bool PasswordPrompts::answer(const std::string& promptID, hvx::SensitiveString password) {
  std::optional<Entry> entry = take(promptID);
  if (!entry) return false;
  QLLog(kPromptLog, "Password prompt %@ answered", promptID);
  finish(std::move(*entry), std::move(password));
  return true;
}

bool PasswordPrompts::cancel(const std::string& promptID) {
  std::optional<Entry> entry = take(promptID);
  if (!entry) return false;
  QLLog(kPromptLog, "Password prompt %@ cancelled", promptID);
  finish(std::move(*entry), std::nullopt);
  return true;
}

size_t PasswordPrompts::cancelAllAndWait() {
  std::vector<Entry> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(entries_);
  }
  std::vector<platform::Queue> queues;
  for (Entry& entry : left) {
    QLLog(kPromptLog, "Password prompt %@ cancelled: the daemon is shutting down", entry.pending.promptID);
    // Copied before finish takes the entry, since the wait below still needs the queue.
    queues.push_back(entry.queue);
    finish(std::move(entry), std::nullopt);
  }
  // Each completion was posted before this empty task, so it has run once the task has.
  for (const platform::Queue& queue : queues) queue.sync([] {});
  // The entries were moved from but not removed, so the size is still the number cancelled.
  return left.size();
}
