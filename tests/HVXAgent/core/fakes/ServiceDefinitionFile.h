#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "platform/foundation/HVXServiceProperties.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/value/Value.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::testing {

// Writes the definition of one service into the root's conf/services (the catalogue reads it at
// its creation): its identifier, the same string as its push topic, and the `more` properties.
inline void writeServiceDefinition(const std::filesystem::path& root, const std::string& identifier,
                                   std::initializer_list<ValueDictionary::Entry> more) {
  ValueDictionary definition{{std::string(HVXServicePropertyIdentifier), Value(identifier)},
                             {std::string(HVXServicePropertyPushTopic), Value(identifier)}};
  for (const auto& entry : more) definition.set(entry.first, entry.second);
  const std::filesystem::path directory = root / "conf" / "services";
  std::filesystem::create_directories(directory);
  hvx::test::writeFile(directory / (identifier + ".plist"), *XmlPlistWriter::encode(Value(definition)).bytes);
}

}  // namespace hvx::testing
