#pragma once

#include <functional>
#include <string_view>

namespace hvx::registration {

// Posts a system-wide notify name. The daemon installs the platform's notify call at start and
// tests install a recorder; until then posts go nowhere.
using NotifyPoster = std::function<void(std::string_view name)>;

// Installs `poster` (empty: posts go nowhere). Any thread.
void setNotifyPoster(NotifyPoster poster);

// Posts `name` through the installed poster. Any thread; the poster runs on the caller's thread.
void postNotifyName(std::string_view name);

}  // namespace hvx::registration
