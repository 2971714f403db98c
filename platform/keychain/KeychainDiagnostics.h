#pragma once

#include <functional>
#include <string>

namespace platform {

// Where the credential store's few diagnostics go: the sink a program sets at start (halvixd
// points it at its log), else stderr. Lines never hold item data, and never account names (they
// may be e-mail addresses).
using KeychainDiagnosticSink = std::function<void(const std::string& line)>;

// Writes one line to the sink. Any thread.
void reportKeychainDiagnostic(const std::string& line);

// Replaces the sink (null: back to stderr). Any thread; the sink may be called from any thread.
void setKeychainDiagnosticSink(KeychainDiagnosticSink sink);

}  // namespace platform
