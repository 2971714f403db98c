#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "HVXAgent/registration/RegistrationBlobCodec.h"
#include "platform/entitlements/EntitlementPolicyFile.h"
#include "platform/files/PropertyListFile.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/services/ServiceDefinitionDirectory.h"
#include "platform/system/QLSystemMonitorState.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// What one reader made of a file: accepted, or refused with a reason.
struct Answer {
  bool accepted = false;
  std::string reason;
};

// The readers of property-list dictionaries, each given the same bytes as a file in `directory`
// (the registration blob's reader takes the bytes as the credential store holds them).
struct Reader {
  const char* name;
  std::function<Answer(const std::filesystem::path& directory, const hvx::Data& bytes)> read;
};

// The mode is set explicitly so that it does not depend on the umask of whoever runs the tests.
std::filesystem::path written(const std::filesystem::path& directory, const hvx::Data& bytes) {
  const std::filesystem::path file = directory / "file.plist";
  hvx::test::writeFile(file, bytes);
  ::chmod(file.c_str(), 0644);
  return file;
}

// The list is rebuilt on every call so that its functions capture the log passed in now. The
// returned reference points to the static vector, whose elements the next call replaces.
const std::vector<Reader>& readers(const std::shared_ptr<hvx::RecordingLogSink>& log) {
  static std::vector<Reader> all;
  all = {
      {"conf file",
       [](const std::filesystem::path& directory, const hvx::Data& bytes) {
         platform::PropertyListFile::Result result = platform::PropertyListFile::read(written(directory, bytes));
         return Answer{result.status == platform::PropertyListFile::Status::loaded, result.reason};
       }},
      {"service definitions",
       [log](const std::filesystem::path& directory, const hvx::Data& bytes) {
         // This reader takes the directory and finds the file itself, so the returned path is not
         // needed.
         written(directory, bytes);
         // Dropping earlier records ensures that the last record read below belongs to this call.
         log->clear();
         std::optional<std::vector<hvx::ValueDictionary>> definitions = hvx::ServiceDefinitionDirectory::read(directory);
         // A directory read can succeed while skipping the bad file, so acceptance also requires
         // that exactly one definition came back.
         const bool accepted = definitions && definitions->size() == 1;
         std::vector<hvx::LogRecord> records = log->records();
         return Answer{accepted, records.empty() ? std::string() : records.back().text};
       }},
      {"entitlement policy",
       [](const std::filesystem::path& directory, const hvx::Data& bytes) {
         // The test process created the file, so its effective user is passed as the expected
         // owner.
         platform::EntitlementPolicyFile::Result result =
             platform::EntitlementPolicyFile::load(written(directory, bytes), ::geteuid());
         return Answer{result.status == platform::EntitlementPolicyFile::Status::loaded, result.reason};
       }},
      {"system monitor",
       [](const std::filesystem::path& directory, const hvx::Data& bytes) {
         std::string warning;
         // The returned state is ignored: an empty warning is what counts as acceptance here.
         QLSystemMonitorState::fromFile(written(directory, bytes), &warning);
         return Answer{warning.empty(), warning};
       }},
      {"registration blob",
       [](const std::filesystem::path&, const hvx::Data& bytes) {
         hvx::registration::DecodedRegistrationBlob blob = hvx::registration::decodeRegistrationBlob(bytes);
         return Answer{static_cast<bool>(blob), blob.error};
       }},
  };
  return all;
}

// Both helpers dereference the encoder's result directly, so they may be given only values that
// the format can encode.
hvx::Data xml(const hvx::Value& value) { return *hvx::XmlPlistWriter::encode(value).bytes; }
hvx::Data binary(const hvx::Value& value) { return *hvx::BinaryPlistWriter::encode(value).bytes; }

// An XML dictionary padded past the largest limit of any reader (the registration blob's).
hvx::Data oversized() {
  hvx::Data bytes = xml(hvx::Value(hvx::ValueDictionary()));
  // The total comes to exactly one byte over the limit. Spaces after the closing tag are legal
  // XML, so size is the only ground for refusal.
  const std::string padding(hvx::registration::kMaxRegistrationBlobBytes + 1 - bytes.size(), ' ');
  bytes.insert(bytes.end(), padding.begin(), padding.end());
  return bytes;
}

hvx::Data withWrongMagic() {
  hvx::Data bytes = binary(hvx::Value(hvx::ValueDictionary()));
  // The header is eight bytes long, so index 7 is the last version digit and the rest of the file
  // stays intact.
  bytes[7] = '1';  // "bplist01"
  return bytes;
}

TEST(PropertyListReadersTest, EveryReaderGivesTheSameAnswerForTheSameBytes) {
  struct Case {
    const char* what;
    hvx::Data bytes;
    bool accepted;
    const char* reason;  // a part of every refusal's reason
  };
  const std::string text = "plain text";
  // The wrong-magic row expects the longer text because the bytes still begin like a binary
  // property list, while plain text needs only the general refusal. The array row is a well-formed
  // list, refused for its top type alone.
  const Case cases[] = {
      {"an XML dictionary", xml(hvx::Value(hvx::ValueDictionary())), true, ""},
      {"a binary dictionary", binary(hvx::Value(hvx::ValueDictionary())), true, ""},
      {"an oversized file", oversized(), false, "larger than"},
      {"a wrong magic", withWrongMagic(), false, "not a property list: binary property list: no bplist00 header"},
      {"not a property list", hvx::Data(text.begin(), text.end()), false, "not a property list"},
      {"a top value that is no dictionary", binary(hvx::Value(hvx::Value::Array{})), false,
       "its top value is array, not a dictionary"},
  };
  auto log = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scope(log);
  for (const Case& c : cases) {
    for (const Reader& reader : readers(log)) {
      SCOPED_TRACE(std::string(c.what) + " read as " + reader.name);
      // A new directory for each reader keeps the definition count at one file and stops results
      // leaking between readers.
      hvx::test::TemporaryDirectory directory;
      Answer answer = reader.read(directory.path(), c.bytes);
      EXPECT_EQ(answer.accepted, c.accepted) << answer.reason;
      if (!c.accepted) {
        // A substring match lets each reader add its own wording around the shared reason.
        EXPECT_NE(answer.reason.find(c.reason), std::string::npos) << answer.reason;
      }
    }
  }
}

}  // namespace
