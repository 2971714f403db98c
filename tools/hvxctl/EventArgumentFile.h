#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"

namespace hvxctl {

// `hvxctl call --save EVENT FILE ...`: the first argument of the first event EVENT that comes
// back is kept in FILE as an XML property list, which `call ... @FILE` reads back unchanged
// (how one daemon's answer, such as its device info, is handed to another).
struct EventArgumentSave {
  std::string selector;
  std::filesystem::path file;
};

// Takes the leading "--save EVENT FILE" off `arguments`; absent when they do not start with it.
// False (with the reason in `error`) when --save lacks its two values or comes twice.
bool takeEventArgumentSave(std::vector<std::string>* arguments, std::optional<EventArgumentSave>* save,
                           std::string* error);

// Writes `value` to `file` as an XML property list, readable by its owner alone (a device's
// info names its keys): a new file of its own renamed over the old one, so a reader never sees
// half of it. False (with the reason in `error`, `file` untouched) when the value has no XML form
// (null among it, say) or the file cannot be written.
bool writeEventArgumentFile(const hvx::Value& value, const std::filesystem::path& file, std::string* error);

}  // namespace hvxctl
