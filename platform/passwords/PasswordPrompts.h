#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/log/SensitiveString.h"
#include "platform/runtime/Queue.h"

// The password prompts of the password manager that wait for a person. This host has no screen
// to ask on: a prompt stays pending until someone answers it (hvxctl answer-prompt, reading the
// password from standard input) or cancels it (hvxctl cancel-prompt), or until the daemon shuts
// down, which cancels every prompt still pending. Each prompt's completion runs exactly once, on
// the queue given when the prompt was added, with the password or cancelled. Passwords are held
// only until the completion has them; none is written anywhere. Any thread.
class PasswordPrompts {
 public:
  // The answer a completion gets: the password, or none when cancelled.
  using Completion = hvx::UniqueFunction<void(std::optional<hvx::SensitiveString> password)>;

  // What "prompts" lists of one pending prompt.
  struct Pending {
    std::string promptID;  // decimal, from 1, never reused in the process
    std::string username;  // as asked (lower case)
    std::string service;   // the service's display name
    bool badPassword = false;
    bool showForgotPassword = false;
    bool shouldRememberPassword = false;
    double asked = 0;  // when it was asked: platform::Clock::now()
  };

  PasswordPrompts() = default;
  // Cancels every prompt still pending: each completion runs inline, on the destroying thread.
  ~PasswordPrompts();
  PasswordPrompts(const PasswordPrompts&) = delete;
  PasswordPrompts& operator=(const PasswordPrompts&) = delete;

  // Adds a pending prompt whose completion runs on `queue`; gives its prompt ID.
  std::string add(std::string username, std::string service, bool badPassword, bool showForgotPassword,
                  bool shouldRememberPassword, platform::Queue queue, Completion completion);

  // The pending prompts, oldest first.
  std::vector<Pending> pending() const;

  // Answers the prompt with `password` (its completion is posted to its queue). False when no
  // prompt of that ID is pending.
  bool answer(const std::string& promptID, hvx::SensitiveString password);
  // Cancels the prompt. False when no prompt of that ID is pending.
  bool cancel(const std::string& promptID);
  // Cancels every pending prompt and waits until their completions have run (on their queues;
  // inline on the test engine). Gives how many there were. Not on a queue of a pending prompt.
  size_t cancelAllAndWait();

 private:
  struct Entry {
    Pending pending;
    platform::Queue queue;
    Completion completion;
  };

  // Takes the entry out of the list; none when absent.
  std::optional<Entry> take(const std::string& promptID);
  static void finish(Entry entry, std::optional<hvx::SensitiveString> password);

  mutable std::mutex mutex_;  // guards the fields below
  uint64_t nextID_ = 1;
  std::vector<Entry> entries_;
};
