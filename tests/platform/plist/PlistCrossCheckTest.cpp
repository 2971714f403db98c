/*
 * Checks the plist codecs against two independent implementations, libplist and Python's plistlib.
 * The libplist tests call its C API in process, once feeding it our bytes and reading back its
 * rewrite, once reading a tree built with its own constructors. The plistlib tests go through
 * files: the fixture writes a small script, and throughPlistlib runs it on our output and decodes
 * what it wrote. Each direction ends in a comparison with a Value, drawn from the shared test
 * values or spelled out in the test.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tests/platform/plist/PlistTestValues.h"
#include "tests/support/TemporaryDirectory.h"

using hvx::BinaryPlistReader;
using hvx::BinaryPlistWriter;
using hvx::Value;
using hvx::ValueDictionary;

namespace {

// Our output read by libplist, written again by libplist, read again by us.
TEST(LibplistCrossCheck, ReadsOurBinaryAndWritesItBackEqual) {
  const Value original = plisttest::portableValue();
  hvx::PlistEncodeResult ours = BinaryPlistWriter::encode(original);
  ASSERT_TRUE(ours) << ours.error;
  plist_t parsed = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(ours.bytes->data()), static_cast<uint32_t>(ours.bytes->size()), &parsed);
  ASSERT_NE(parsed, nullptr) << "libplist refused our output";
  ASSERT_EQ(plist_get_node_type(parsed), PLIST_DICT);
  // Catches entries lost on libplist's side before the second conversion, where it would be harder
  // to tell which codec dropped them.
  EXPECT_EQ(plist_dict_get_size(parsed), original.dictionaryValue()->size());
  char* again = nullptr;
  uint32_t length = 0;
  plist_to_bin(parsed, &again, &length);
  // The rewritten bytes are a separate buffer, so the tree can go before the assertion, which
  // would leave the function early on failure.
  plist_free(parsed);
  ASSERT_NE(again, nullptr);
  hvx::PlistDecodeResult back = BinaryPlistReader::decode(std::span(reinterpret_cast<const uint8_t*>(again), length));
  // Freed before the assertions for the same reason. The decoded value is still used afterwards,
  // so it must not point into this buffer.
  plist_to_bin_free(again);
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(*back.value, original) << back.value->description();
}

TEST(LibplistCrossCheck, WeReadWhatLibplistWrites) {
  plist_t dict = plist_new_dict();
  // plist_dict_set_item and plist_array_append_item hand the new node to its container, so the
  // single plist_free of the root releases the whole tree.
  plist_dict_set_item(dict, "string", plist_new_string("h\u00e9llo"));
  plist_dict_set_item(dict, "count", plist_new_uint(123456789012));
  plist_dict_set_item(dict, "real", plist_new_real(0.1));
  plist_dict_set_item(dict, "small_real", plist_new_real(1.5));
  plist_dict_set_item(dict, "flag", plist_new_bool(1));
  // The length is passed because the data begins with a zero byte.
  plist_dict_set_item(dict, "bytes", plist_new_data("\x00\x01\x02", 3));
  // Seconds and microseconds are separate arguments: 730902896 and 250000 are expected back as
  // 730902896.25.
  plist_dict_set_item(dict, "when", plist_new_date(730902896, 250000));
  plist_dict_set_item(dict, "slot", plist_new_uid(9));
  plist_t array = plist_new_array();
  // Twenty items are more than the four count bits of a marker can hold, so the reader must follow
  // the longer count form.
  for (int i = 0; i < 20; ++i) plist_array_append_item(array, plist_new_string("same"));
  plist_dict_set_item(dict, "list", array);
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "empty", plist_new_dict());
  plist_dict_set_item(dict, "inner", inner);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  plist_free(dict);
  ASSERT_NE(bytes, nullptr);
  hvx::PlistDecodeResult result = BinaryPlistReader::decode(std::span(reinterpret_cast<const uint8_t*>(bytes), length));
  plist_to_bin_free(bytes);
  ASSERT_TRUE(result) << result.error;
  const Value expected(ValueDictionary{
      {"string", "h\u00e9llo"},
      {"count", 123456789012},
      {"real", 0.1},
      {"small_real", 1.5},
      {"flag", true},
      {"bytes", hvx::Data{0, 1, 2}},
      {"when", hvx::Date{730902896.25}},
      {"slot", hvx::Uid{9}},
      {"list", Value::Array(20, Value("same"))},
      {"inner", ValueDictionary{{"empty", ValueDictionary{}}}},
  });
  EXPECT_EQ(*result.value, expected) << result.value->description();
}

// Runs Python's plistlib on our files at test time: it must read them, and what it writes back
// in binary must read equal.
class PlistlibCrossCheck : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so tests can rely on dir_
  // and the script. The script stream closes at the end of SetUp, which flushes the file before
  // Python opens it. sort_keys=False makes plistlib keep the key order it read.
  void SetUp() override {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    ASSERT_FALSE(directory_.path().empty());
    dir_ = directory_.path();
    std::ofstream script(dir_ / "rewrite.py");
    script << "import plistlib, sys\n"
              "with open(sys.argv[1], 'rb') as f:\n"
              "    value = plistlib.load(f)\n"
              "with open(sys.argv[2], 'wb') as f:\n"
              "    plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=False)\n";
  }

  // Writes `bytes`, has plistlib read it and write it as binary, and decodes that.
  Value throughPlistlib(const hvx::Data& bytes) {
    const std::filesystem::path in = dir_ / "in.plist";
    const std::filesystem::path out = dir_ / "out.plist";
    // The temporary stream is destroyed at the end of this statement, so the bytes are on file
    // before the command starts.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    const std::string command =
        "timeout 60 python3 " + (dir_ / "rewrite.py").string() + " " + in.string() + " " + out.string();
    const int status = std::system(command.c_str());
    // A run stopped by timeout exits with a nonzero status and fails here too. Execution
    // continues: if plistlib could not load the input, no output file exists, the data read below
    // is empty, and the marker "nothing" is returned when decoding fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "plistlib refused our file";
    std::ifstream result(out, std::ios::binary);
    const hvx::Data written{std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>()};
    hvx::PlistDecodeResult decoded = BinaryPlistReader::decode(written);
    EXPECT_TRUE(decoded) << decoded.error;
    return decoded ? *decoded.value : Value("nothing");
  }

  hvx::test::TemporaryDirectory directory_{"hvx-plist"};
  std::filesystem::path dir_;
};

TEST_F(PlistlibCrossCheck, ReadsOurBinaryWithSignedUnsignedAndUids) {
  const Value original = plisttest::pythonValue();
  const Value back = throughPlistlib(*BinaryPlistWriter::encode(original).bytes);
  EXPECT_EQ(back, original) << back.description();
  // The typed reads pin down both ends: -1 must stay negative, and 2^64 - 1 must not turn into it.
  EXPECT_EQ(back.get<int64_t>("minus_one"), -1);
  EXPECT_EQ(back.get<uint64_t>("uint64_max"), std::numeric_limits<uint64_t>::max());
}

TEST_F(PlistlibCrossCheck, ReadsOurXml) {
  Value original = plisttest::pythonValue();
  ValueDictionary& d = *original.mutableDictionary();
  // XML has no form for uids, and the XML writer keeps only whole seconds, so the uids are removed
  // and the date loses its quarter second. Otherwise the comparison could not hold.
  d.erase("uid");
  d.erase("big_uid");
  d.set("date", hvx::Date{730902896});
  d.insert("markup", "a < b & c > \"d\"\r\n");
  hvx::PlistEncodeResult xml = hvx::XmlPlistWriter::encode(original);
  ASSERT_TRUE(xml) << xml.error;
  const Value back = throughPlistlib(*xml.bytes);
  // plistlib turns a carriage return into a line feed, as XML readers do unless it comes as a
  // character reference; we write one, so it survives.
  EXPECT_EQ(back, original) << back.description();
}

}  // namespace
