#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/value/ValueDictionary.h"

// The identity settings of the foundation library: a dictionary whose "PushTopics" entry lists
// the push topics of the directory server's registration pushes. Built in (see docs/formats.md)
// unless replaced with hvx::setHVXSettings. Any thread.
hvx::ValueDictionary QLGetHVXSettings();

namespace hvx {

// Replaces the settings QLGetHVXSettings gives; none restores the built-in ones. Any thread.
void setHVXSettings(std::optional<hvx::ValueDictionary> settings);

// The text entries of the settings' "PushTopics" list; empty when there is none.
std::vector<std::string> hvxSettingsPushTopics();

}  // namespace hvx
