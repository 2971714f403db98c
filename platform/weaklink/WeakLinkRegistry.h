#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/weaklink/QLWeakLinkedClass.h"

namespace hvx {

// A function looked up by name. The registry keeps every address in this generic type; the
// caller casts it back to the function type the component documents (as CryptoneSymbols.h does).
using WeakLinkedFunction = void (*)();

// The optional components this process has: functions and classes filed by library name and
// their own name, which QLWeakLinkSymbol and QLWeakLinkClass look up. What is not registered is
// absent, and the caller's operation does without it. Names compare exactly.
//
// The process's registry (shared()) starts with the libraries that are built in: "Cryptone"
// with every function of CryptoneExportedSymbols(). Tests unregister a library to play a host
// without it; hvx::Instances::resetForTesting() brings the built-in set back. Any thread.
class WeakLinkRegistry {
 public:
  // The process's registry, from the instance table: made on first use (and again after
  // Instances::resetForTesting) by the program's factory, withBuiltInLibraries; an empty one
  // without a factory. Never null. Any thread.
  static std::shared_ptr<WeakLinkRegistry> shared();

  // An empty registry; withBuiltInLibraries() gives one holding the built-in set.
  WeakLinkRegistry() = default;
  static std::shared_ptr<WeakLinkRegistry> withBuiltInLibraries();

  // Files `function` (or `cls`) under the library and name, replacing an earlier entry. A null
  // function or class registers nothing. Any thread.
  void registerSymbol(std::string library, std::string symbol, WeakLinkedFunction function);
  void registerClass(std::string library, std::string className, std::shared_ptr<QLWeakLinkedClass> cls);

  // Forgets one entry, or every symbol and class of a library. Nothing happens for names that
  // are not registered. Any thread.
  void unregisterSymbol(std::string_view library, std::string_view symbol);
  void unregisterClass(std::string_view library, std::string_view className);
  void unregisterLibrary(std::string_view library);

  // The registered function or class; null when absent. Any thread.
  WeakLinkedFunction symbol(std::string_view library, std::string_view symbol) const;
  std::shared_ptr<QLWeakLinkedClass> classNamed(std::string_view library, std::string_view className) const;

 private:
  using Key = std::pair<std::string, std::string>;  // library, name

  mutable std::mutex mutex_;
  std::map<Key, WeakLinkedFunction, std::less<>> symbols_;
  std::map<Key, std::shared_ptr<QLWeakLinkedClass>, std::less<>> classes_;
};

}  // namespace hvx
