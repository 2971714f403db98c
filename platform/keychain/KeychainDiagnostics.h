#pragma once

#include <functional>
#include <string>

namespace platform {

// Where the credential store's few diagnostics go: stderr until the process log takes them.
// Lines never hold item data, and never account names (they may be e-mail addresses).
using KeychainDiagnosticSink = std::function<void(const std::string& line)>;

// Writes one line to the sink. Any thread.
void reportKeychainDiagnostic(const std::string& line);

// Replaces the sink (null: back to stderr). Any thread; the sink may be called from any thread.
void setKeychainDiagnosticSink(KeychainDiagnosticSink sink);

}  // namespace platform
