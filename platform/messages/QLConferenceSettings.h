#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

// The conference settings of the foundation library: a dictionary whose "PushTopics" entry is
// the list of push topics the conference and account-profile requests use. Built in (see
// docs/formats.md) unless replaced with hvx::setConferenceSettings. Any thread.
hvx::ValueDictionary QLGetConferenceSettings();

inline constexpr std::string_view kQLConferenceSettingsPushTopicsKey = "PushTopics";

namespace hvx {

// Replaces the settings QLGetConferenceSettings gives; none restores the built-in ones. Any
// thread.
void setConferenceSettings(std::optional<hvx::ValueDictionary> settings);

// The last entry of the settings' push-topic list: the topic a request gets at creation. None,
// with a warning, when the list is missing, empty or its last entry is not a string.
std::optional<std::string> conferencePushTopic();

}  // namespace hvx
