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

// A log cut short or deleted after a crash leaves nothing in the log to check, but its index (the
// shared-memory file beside it, which outlives the process that wrote it) still counts the frames
// that were committed and not yet copied into the main file. Lost: the index is whole and counts
// such frames, and the log is missing, holds fewer frames than the index, or is a new log (other
// salts). None when there is no index, it is not whole, or every frame it counts is in the log or
// the main file. Call before SQLite opens the database: its recovery rewrites the index from the
// log it finds. Any thread.
std::optional<std::string> findLostWriteAheadLogFrames(const std::filesystem::path& log,
                                                       const std::filesystem::path& index);

}  // namespace platform
