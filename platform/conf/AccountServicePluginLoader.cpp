#include "platform/conf/AccountServicePluginLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "platform/base/UniqueFd.h"
#include "platform/files/PropertyListFile.h"
#include "platform/log/QLLog.h"

namespace platform {
namespace {

constexpr const char* kPluginManifestExtension = ".plist";
constexpr const char* kPluginPrincipalClassKey = "PrincipalClass";
constexpr const char* kPluginLibraryKey = "Library";

// Why a file or directory may not be trusted: owned by another user than ours or root, or
// writable by group or others. Empty when it may.
std::string pluginOwnershipProblem(const struct stat& info) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return "owned by uid " + std::to_string(info.st_uid) + ", neither ours nor root";
  }
  // One such bit is enough: mode 0775 is refused for its group write bit, while 0755 passes.
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return std::string();
}

std::string pluginDirectoryProblem(const std::filesystem::path& directory) {
  struct stat info{};
  // lstat does not follow a symbolic link named by the path, so a link is refused as not a
  // directory even when it leads to one.
  if (::lstat(directory.c_str(), &info) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "is not a directory";
  return pluginOwnershipProblem(info);
}

// A library file name: no directory part, not empty, not "." or "..".
bool isPlainLibraryName(const std::string& name) {
  // Without the slash test an absolute name would replace the directory altogether when the two
  // are joined with the path operator /.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The descriptors of the libraries handed to the dynamic loader. The loader knows a library by
// the name it was opened under, "/proc/self/fd/N": were N closed and given to the next library,
// that one would be taken for the first. Libraries stay loaded for the process's life, so their
// descriptors stay open as long (close-on-exec, so no child inherits them).
void keepLoadedLibraryDescriptor(hvx::UniqueFd fd) { (void)fd.release(); }

}  // namespace

AccountServicePluginLoader::AccountServicePluginLoader() : queue_(Queue::serial(kQueueName)) {}

AccountServicePluginLoader::~AccountServicePluginLoader() {
  // Queued changes carry their own copies of these entries, so emptying the list takes nothing
  // from them. The empty block returns only after they have run; destroying sooner would leave
  // them calling deleted objects.
  std::vector<Loaded> loaded = std::move(loaded_);
  queue_.sync([] {});
  for (Loaded& entry : loaded) {
    try {
      entry.factory->destroy(entry.plugin);
    } catch (...) {
      QLWarn("Account service plug-in %@ threw while it was destroyed", entry.principalClass);
    }
  }
}

std::unique_ptr<AccountServicePluginLoader> AccountServicePluginLoader::load(const std::filesystem::path& directory,
                                                                            const std::filesystem::path& root,
                                                                            std::vector<std::string>* refusals) {
  std::unique_ptr<AccountServicePluginLoader> loader(new AccountServicePluginLoader());
  auto refuse = [&](const std::string& what, const std::string& why) {
    QLWarn("Refusing account service plug-in %@: %@", what, why);
    if (refusals) refusals->push_back(what + ": " + why);
  };
  if (std::string problem = pluginDirectoryProblem(directory); !problem.empty()) {
    refuse(directory.string(), "the directory " + problem);
    return loader;
  }
  std::vector<std::filesystem::path> manifests;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == kPluginManifestExtension) manifests.push_back(entry.path());
  }
  std::sort(manifests.begin(), manifests.end());
  const std::string rootText = root.string();
  const AccountServicePluginHost host{kAccountServicePluginABIVersion, rootText.c_str()};
  for (const std::filesystem::path& manifestPath : manifests) {
    const std::string name = manifestPath.filename().string();
    PropertyListFile::Options options;
    options.followSymlinks = false;
    options.check = [](const struct stat& info) -> std::optional<std::string> {
      std::string problem = pluginOwnershipProblem(info);
      return problem.empty() ? std::nullopt : std::optional<std::string>(problem);
    };
    PropertyListFile::Result manifest = PropertyListFile::read(manifestPath, options);
    if (manifest.status != PropertyListFile::Status::loaded) {
      refuse(name, "its manifest " + (manifest.reason.empty() ? std::string("is missing") : manifest.reason));
      continue;
    }
    const hvx::Value top(manifest.dictionary);
    const std::string principalClass = top.get<std::string>(kPluginPrincipalClassKey).value_or("");
    const std::string library = top.get<std::string>(kPluginLibraryKey).value_or("");
    if (principalClass.empty() || !isPlainLibraryName(library)) {
      refuse(name, "its manifest names no principal class or no library file of the directory");
      continue;
    }
    const std::filesystem::path libraryPath = directory / library;
    hvx::UniqueFd fd(::open(libraryPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
      refuse(name, "its library " + library + " cannot be opened: " + std::strerror(errno));
      continue;
    }
    std::string problem = S_ISREG(info.st_mode) ? pluginOwnershipProblem(info) : "is not a regular file";
    if (!problem.empty()) {
      refuse(name, "its library " + library + " " + problem);
      continue;
    }
    // The file checked is the file loaded: the loader opens the descriptor's own name, so a
    // rename of the library's name after the check changes nothing (its constructors run at
    // this call, before anything could refuse it).
    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(fd.get());
    void* handle = ::dlopen(descriptorPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      refuse(name, "its library " + library + " does not load: " + (why ? why : "unknown"));
      continue;
    }
    keepLoadedLibraryDescriptor(std::move(fd));
    const std::string symbol = accountServicePluginFactorySymbol(principalClass);
    auto function = reinterpret_cast<AccountServicePluginFactoryFunction>(::dlsym(handle, symbol.c_str()));
    const AccountServicePluginFactory* factory = function ? function() : nullptr;
    if (!factory || !factory->create || !factory->destroy) {
      refuse(name, "its library has no factory " + symbol);
      ::dlclose(handle);
      continue;
    }
    if (factory->abiVersion != kAccountServicePluginABIVersion) {
      refuse(name, "its ABI version is " + std::to_string(factory->abiVersion) + ", not " +
                       std::to_string(kAccountServicePluginABIVersion));
      ::dlclose(handle);
      continue;
    }
    AccountServicePlugin* plugin = nullptr;
    try {
      plugin = factory->create(host);
    } catch (const std::exception& exception) {
      refuse(name, std::string("its principal class threw at creation: ") + exception.what());
    } catch (...) {
      refuse(name, "its principal class threw at creation");
    }
    if (!plugin) {
      // Kept loaded: its creation may have started threads.
      refuse(name, "its principal class " + principalClass + " made no plug-in");
      continue;
    }
    loader->loaded_.push_back({principalClass, factory, plugin});
    QLLog("Loaded account service plug-in %@ (%@)", principalClass, library);
  }
  return loader;
}

std::vector<std::string> AccountServicePluginLoader::loadedPrincipalClasses() const {
  std::vector<std::string> names;
  for (const Loaded& entry : loaded_) names.push_back(entry.principalClass);
  return names;
}

void AccountServicePluginLoader::accountDidChange(std::optional<AccountServiceAccount> account, int32_t changeType,
                                                  std::shared_ptr<const AccountServiceStore> store,
                                                  std::optional<AccountServiceAccount> oldAccount) {
  // Plug-ins take the store by reference, so a null one is replaced by a store with no accounts.
  if (!store) store = std::make_shared<const AccountServiceStore>(std::vector<AccountServiceAccount>{});
  std::vector<Loaded> loaded = loaded_;
  queue_.async([loaded = std::move(loaded), account = std::move(account), changeType, store = std::move(store),
                oldAccount = std::move(oldAccount)] {
    for (const Loaded& entry : loaded) {
      try {
        // The pointers lead into the block's own copies and last only for this call; an absent
        // account arrives as null.
        entry.plugin->accountDidChangeWithTypeInStoreOldAccount(account ? &*account : nullptr, changeType, *store,
                                                                oldAccount ? &*oldAccount : nullptr);
      } catch (const std::exception& exception) {
        QLWarn("Account service plug-in %@ threw: %@", entry.principalClass, std::string(exception.what()));
      } catch (...) {
        QLWarn("Account service plug-in %@ threw", entry.principalClass);
      }
    }
  });
}

bool AccountServicePluginLoader::waitUntilIdle(double seconds) {
  // On a serial queue the empty block runs after all earlier work, so the changes queued before it
  // have been handed out.
  queue_.sync([] {});
  bool idle = true;
  for (const Loaded& entry : loaded_) {
    try {
      // The plug-in is asked before idle is tested, so one that is not idle does not cut short the
      // rest. Each gets the full time: three plug-ins with 2 seconds may take 6.
      idle = entry.plugin->waitUntilIdle(seconds) && idle;
    } catch (...) {
      QLWarn("Account service plug-in %@ threw while waited for", entry.principalClass);
      idle = false;
    }
  }
  return idle;
}

}  // namespace platform
