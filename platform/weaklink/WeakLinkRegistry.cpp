/*
 * Keeps two maps, functions and classes, keyed by library and name and guarded by one mutex.
 * shared() picks the process's registry, withBuiltInLibraries() fills a new one through
 * registerSymbol(), and lookups return a copy of the stored pointer. What a caller already
 * obtained is therefore not taken back by a later unregistration.
 */
#include "platform/weaklink/WeakLinkRegistry.h"

#include <mutex>

#include "platform/crypto/CryptoneSymbols.h"
#include "platform/instances/Instances.h"

namespace hvx {
namespace {

template <typename Map>
void eraseLibrary(Map& map, std::string_view library) {
  // erase() returns the next entry; incrementing the erased iterator would be undefined.
  for (auto it = map.begin(); it != map.end();) {
    if (it->first.first == library) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

template <typename Map>
auto findEntry(const Map& map, std::string_view library, std::string_view name) {
  // The key is a pair of owned strings, so each lookup copies both names to build one.
  return map.find(std::pair<std::string, std::string>(library, name));
}

}  // namespace

std::shared_ptr<WeakLinkRegistry> WeakLinkRegistry::shared() {
  std::shared_ptr<WeakLinkRegistry> registry = Instances::sharedInstance<WeakLinkRegistry>();
  if (registry) return registry;
  // Without a factory (or after a test's refusal) an empty registry plays a host with nothing
  // optional.
  static const std::shared_ptr<WeakLinkRegistry> empty = std::make_shared<WeakLinkRegistry>();
  return empty;
}

std::shared_ptr<WeakLinkRegistry> WeakLinkRegistry::withBuiltInLibraries() {
  auto registry = std::make_shared<WeakLinkRegistry>();
  for (const CryptoneSymbol& entry : CryptoneExportedSymbols()) {
    registry->registerSymbol(kCryptoneLibraryName, entry.name, entry.function);
  }
  return registry;
}

void WeakLinkRegistry::registerSymbol(std::string library, std::string symbol, WeakLinkedFunction function) {
  // Null leaves an earlier entry in place; removing one takes unregisterSymbol().
  if (!function) return;
  std::lock_guard<std::mutex> lock(mutex_);
  symbols_[Key(std::move(library), std::move(symbol))] = function;
}

void WeakLinkRegistry::registerClass(std::string library, std::string className,
                                     std::shared_ptr<QLWeakLinkedClass> cls) {
  if (!cls) return;
  std::lock_guard<std::mutex> lock(mutex_);
  classes_[Key(std::move(library), std::move(className))] = std::move(cls);
}

void WeakLinkRegistry::unregisterSymbol(std::string_view library, std::string_view symbol) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = findEntry(symbols_, library, symbol);
  if (it != symbols_.end()) symbols_.erase(it);
}

void WeakLinkRegistry::unregisterClass(std::string_view library, std::string_view className) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = findEntry(classes_, library, className);
  if (it != classes_.end()) classes_.erase(it);
}

void WeakLinkRegistry::unregisterLibrary(std::string_view library) {
  // One lock spans both maps, so no lookup sees the library's functions gone but its classes still
  // there.
  std::lock_guard<std::mutex> lock(mutex_);
  eraseLibrary(symbols_, library);
  eraseLibrary(classes_, library);
}

WeakLinkedFunction WeakLinkRegistry::symbol(std::string_view library, std::string_view symbol) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = findEntry(symbols_, library, symbol);
  return it == symbols_.end() ? nullptr : it->second;
}

std::shared_ptr<QLWeakLinkedClass> WeakLinkRegistry::classNamed(std::string_view library,
                                                                std::string_view className) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = findEntry(classes_, library, className);
  // The shared pointer is copied under the lock, which keeps the class alive for the caller even
  // if its entry is erased right after.
  return it == classes_.end() ? nullptr : it->second;
}

}  // namespace hvx
