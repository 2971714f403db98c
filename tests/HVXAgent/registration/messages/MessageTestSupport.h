#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/messages/PXProfileVersionNumber.h"
#include "platform/messages/QLConferenceSettings.h"

namespace hvx::test {

inline constexpr const char* kTopic = "com.vexlo.private.conference.registration";

// Sets one environment variable for the life of the object, restoring it afterwards.
class ScopedEnvironment {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object. No value means the
  // variable is unset.
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The preferred language fixed to "de-CH", the built-in conference settings and profile
// version, and a sink that records every log line.
class MessageEnvironment {
 public:
  MessageEnvironment() {
    hvx::setConferenceSettings(std::nullopt);
    hvx::resetProfileVersionNumberForTesting();
  }
  ~MessageEnvironment() {
    hvx::setConferenceSettings(std::nullopt);
    hvx::resetProfileVersionNumberForTesting();
  }

  hvx::RecordingLogSink& log() { return *sink_; }
  bool logged(const std::string& text) const { return sink_->containsText(text); }

 private:
  // These three take precedence over LANG, so they are cleared to let "de_CH.UTF-8" decide.
  ScopedEnvironment language_{"LANGUAGE", std::nullopt};
  ScopedEnvironment all_{"LC_ALL", std::nullopt};
  ScopedEnvironment messages_{"LC_MESSAGES", std::nullopt};
  ScopedEnvironment lang_{"LANG", std::string("de_CH.UTF-8")};
  std::shared_ptr<hvx::RecordingLogSink> sink_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedSink_{sink_};
};

}  // namespace hvx::test
