/*
 * Chooses between service definitions read from disk and the compiled-in set.
 */
#include "platform/services/HVXServiceDictionaries.h"

#include "platform/paths/RootDirectory.h"
#include "platform/services/BuiltInServiceDictionaries.h"
#include "platform/services/ServiceDefinitionDirectory.h"

std::vector<hvx::ValueDictionary> HVXServiceDictionaries() {
  std::optional<std::vector<hvx::ValueDictionary>> fromFiles =
      hvx::ServiceDefinitionDirectory::read(platform::RootDirectory::conf() / "services");
  // An existing directory without usable files gives an empty list, which still counts as the
  // answer; the two sources are never merged.
  if (fromFiles) return std::move(*fromFiles);
  return hvx::builtInServiceDictionaries();
}
