#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace hvxctl {

// hvxctl account-host [--plugins DIR]: runs the account service's notification plug-ins of DIR
// (by default lib/halvix/account-plugins beside hvxctl's bin/) over an account store of its
// own, which starts from conf/account-service.plist of the root. Each line of `input`
// (AccountHostLine.h) changes the store: a primary account of the maker's type added or
// modified also signs the daemon's account service in (the control command account-sign-in),
// and its deletion signs it out, so that the daemon sees the same account. Then every plug-in is
// told, and once their work is done "done N VERB" is printed (N the line's number). Prints
// "ready N" (the plug-ins loaded) first. Exit status 0 when every line was used, 1 when one was
// refused, 2 for a command line it cannot use.
int runAccountHost(const std::filesystem::path& root, const std::vector<std::string>& arguments, std::FILE* input);

}  // namespace hvxctl
