// Feeds damaged files to the credential store: the first byte picks what the rest becomes.
//   0: one stored row (next byte: protection class; the rest: its sealed value)
//   1: the key file
//   2: the database file
// Any outcome but a crash or a damaged row read as data (or as "not found") is fine. The files
// live in memory (fuzz/support/PrepareProcess.h), and the database case gets a key file made
// once, so that an input costs no disk sync and no new key.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/support/PrepareProcess.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/KeychainDiagnostics.h"
#include "platform/keychain/SettableProtectionState.h"
#include "tests/support/TemporaryDirectory.h"

using platform::CredentialStore;
using platform::KeychainStatus;

namespace {

// Removed with everything in it when the fuzzer exits.
const std::filesystem::path& baseDirectory() {
  static const hvx::test::TemporaryDirectory base("hvx-keychain-fuzz", hvx::fuzz::fuzzFilesParent());
  return base.path();
}

// The bytes of a key file a store made, read once.
const std::vector<char>& madeKeyFile() {
  static const std::vector<char> bytes = [] {
    const std::filesystem::path dir = baseDirectory() / "key";
    if (!CredentialStore::open(dir)) abort();
    std::ifstream in(dir / CredentialStore::kKeyFileName, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

std::filesystem::path freshDirectory() {
  std::filesystem::path dir = baseDirectory() / "case";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directory(dir, ignored);
  return dir;
}

void writeFile(const std::filesystem::path& file, const uint8_t* data, size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The row case reuses one store and writes the row from a second connection.
void storedRow(const uint8_t* data, size_t size) {
  static std::shared_ptr<CredentialStore> store;
  static sqlite3* db = nullptr;
  if (!store) {
    std::filesystem::path dir = baseDirectory() / "rows";
    store = CredentialStore::open(dir, std::make_shared<platform::SettableProtectionState>());
    if (!store || sqlite3_open((dir / CredentialStore::kDatabaseFileName).c_str(), &db) != SQLITE_OK) abort();
  }
  if (size < 1) return;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO items(service, account, access_group, protection_class, sealed)"
                     " VALUES('svc', 'acct', '', ?1, ?2)",
                     -1, &s, nullptr);
  sqlite3_bind_int64(s, 1, static_cast<int8_t>(data[0]));
  sqlite3_bind_blob(s, 2, data + 1, static_cast<int>(size - 1), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) abort();
  std::vector<uint8_t> value;
  KeychainStatus status = store->get("svc", "acct", std::nullopt, &value);
  if (status != KeychainStatus::storeFailure) abort();  // a forged row never opens, nor vanishes
}

// The key case reuses one database (made empty at start) and writes only the key file.
void keyFile(const uint8_t* data, size_t size) {
  const std::filesystem::path dir = baseDirectory() / "keys";
  writeFile(dir / CredentialStore::kKeyFileName, data, size);
  auto store = CredentialStore::open(dir);
  if (!store) return;
  store->get("svc", "acct", std::nullopt, nullptr);
  store->set("svc", "acct", std::nullopt, {1, 2, 3});
  store->removeAllForService("svc");  // the next input meets the same empty database
}

void databaseFile(const uint8_t* data, size_t size) {
  std::filesystem::path dir = freshDirectory();
  writeFile(dir / CredentialStore::kDatabaseFileName, data, size);
  const std::vector<char>& key = madeKeyFile();
  writeFile(dir / CredentialStore::kKeyFileName, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  auto store = CredentialStore::open(dir);
  if (!store) return;
  std::vector<uint8_t> value;
  store->get("svc", "acct", std::nullopt, &value);
  store->get("svc", "acct", std::string("grp"), &value);
  store->set("svc", "other", std::nullopt, {1, 2, 3});
  store->removeAllForService("svc");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (baseDirectory().empty() || madeKeyFile().empty() || !CredentialStore::open(baseDirectory() / "keys")) abort();
  platform::setKeychainDiagnosticSink([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: storedRow(data + 1, size - 1); break;
    case 1: keyFile(data + 1, size - 1); break;
    case 2: databaseFile(data + 1, size - 1); break;
  }
  return 0;
}
