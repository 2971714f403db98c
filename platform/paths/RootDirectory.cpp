/*
 * Chooses the root directory, holds the process-wide choice and creates the directories under it.
 * Resolving only computes a result: the caller has to pass the root to setCurrent before current,
 * the path helpers or ensureLayout can use it. The stored path is guarded by a mutex and handed
 * out by copy.
 */
#include "platform/paths/RootDirectory.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/paths/PrivateDirectories.h"

namespace platform {
namespace {

std::mutex& rootMutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path& rootStorage() {
  static std::filesystem::path root;
  return root;
}

// Makes a variable that is set but empty count as unset, so the next one is tried.
std::optional<std::string> nonEmpty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

RootDirectory::Resolution RootDirectory::resolve(const std::vector<std::string>& arguments,
                                                 const EnvironmentLookup& env) {
  Resolution out;
  std::optional<std::string> fromArguments;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    std::optional<std::string> value;
    if (a == "--root") {
      if (i + 1 >= arguments.size()) {
        out.error = "--root needs a directory";
        return out;
      }
      // Advancing `i` keeps the directory out of `rest`. The next argument is taken whatever it
      // looks like, even another option.
      value = arguments[++i];
    } else if (a.rfind("--root=", 0) == 0) {
      // "--root=" is 7 characters long, so "--root=/srv/x" gives "/srv/x".
      value = a.substr(7);
    } else {
      out.rest.push_back(a);
      continue;
    }
    if (fromArguments) {
      out.error = "--root given more than once";
      return out;
    }
    if (value->empty()) {
      out.error = "--root needs a directory";
      return out;
    }
    fromArguments = value;
  }

  std::filesystem::path chosen;
  if (fromArguments) {
    chosen = *fromArguments;
  } else if (auto r = nonEmpty(env("HALVIX_ROOT"))) {
    chosen = *r;
  } else if (auto x = nonEmpty(env("XDG_DATA_HOME"))) {
    chosen = std::filesystem::path(*x) / "halvix";
  } else if (auto h = nonEmpty(env("HOME"))) {
    chosen = std::filesystem::path(*h) / ".local" / "share" / "halvix";
  } else {
    out.error = "no root: pass --root DIR or set HALVIX_ROOT";
    return out;
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(chosen, ec);
  if (ec) {
    out.error = "cannot make the root absolute: " + ec.message();
    return out;
  }
  // Works on the text alone: "/data/../srv/./x" becomes "/srv/x" without following symbolic links
  // or needing the path to exist.
  out.root = absolute.lexically_normal();
  return out;
}

RootDirectory::Resolution RootDirectory::resolve(const std::vector<std::string>& arguments) {
  return resolve(arguments, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

void RootDirectory::setCurrent(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(rootMutex());
  rootStorage() = root;
}

std::filesystem::path RootDirectory::current() {
  std::lock_guard<std::mutex> lock(rootMutex());
  return rootStorage();
}

bool RootDirectory::ensureLayout(std::string* error) {
  const std::filesystem::path root = current();
  // With an empty root, run() would be the relative path "run" and the directories would land in
  // the working directory.
  if (root.empty()) {
    if (error) *error = "no root directory set";
    return false;
  }
  // Stops at the first failure; directories made before it stay.
  for (const std::filesystem::path& dir : {run(), prefs(), state(), library()}) {
    if (!makePrivateDirectories(dir, error)) return false;
  }
  return true;
}

}  // namespace platform
