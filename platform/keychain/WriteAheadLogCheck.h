#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// SQLite reads its write-ahead log only as far as its frames check and takes a log whose header
// does not check as empty, without a word: committed items would be gone and their callers would
// make new ones in their place (a new device identifier). This check tells such damage from what
// a crash leaves behind, which SQLite rightly drops: an empty log, or a last transaction cut off
// part-way.
//
// Damaged: a log shorter than its header, a header that does not check, or a frame that does not
// check followed by a committed transaction written after it. The damaged last frame of the log
// cannot be told from an unfinished write and is not reported. The caller holds SQLite's write
// lock (no one may be writing the log meanwhile).
//
// None: the log is missing, empty or sound. Else why it cannot be trusted, for the log. Any thread.
std::optional<std::string> findWriteAheadLogDamage(const std::filesystem::path& log);

}  // namespace platform
