#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Every file the daemon and its tools touch hangs off one root directory, so that any
// number of daemons can run side by side with different roots.
//
//   run/             sockets and notify states
//   prefs/           one property-list file per preference domain
//   state/           credential store, databases
//   Library/Halvix/  files that live under the user's home on a device
//   conf/            services, entitlement policy, server bag, device facts
class RootDirectory {
 public:
  using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

  struct Resolution {
    std::filesystem::path root;      // absolute; empty when error is set
    std::vector<std::string> rest;   // the arguments left once --root is taken out
    std::string error;               // why the command line was refused
  };

  // Picks the root: "--root DIR" or "--root=DIR" on the command line, else $HALVIX_ROOT, else
  // $XDG_DATA_HOME/halvix, else $HOME/.local/share/halvix. Relative paths are made absolute
  // against the current directory. Fails when --root has no value, is given twice or is empty,
  // or when no environment variable gives a place.
  static Resolution resolve(const std::vector<std::string>& arguments, const EnvironmentLookup& env);
  static Resolution resolve(const std::vector<std::string>& arguments);  // the process environment

  // The process-wide root. Set once at start (or by a test); read from any thread afterwards.
  static void setCurrent(const std::filesystem::path& root);
  static std::filesystem::path current();

  static std::filesystem::path run() { return current() / "run"; }
  static std::filesystem::path prefs() { return current() / "prefs"; }
  static std::filesystem::path state() { return current() / "state"; }
  static std::filesystem::path library() { return current() / "Library" / "Halvix"; }
  static std::filesystem::path conf() { return current() / "conf"; }

  // Creates the root and its directories (0700 where they are made). conf/ is left alone:
  // the daemon reads it and never writes there. Returns false with a reason on failure.
  static bool ensureLayout(std::string* error = nullptr);
};

}  // namespace platform
