/*
 * Takes a save request off the front of an argument list and writes a value to disk as an XML
 * property list. The first function only parses and touches no file; the second encodes the whole
 * value in memory, writes it to a temporary file beside the target and renames that into place.
 * Both report failure as false with a text in `error`.
 */
#include "tools/hvxctl/EventArgumentFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/plist/XmlPlistWriter.h"

namespace hvxctl {

bool takeEventArgumentSave(std::vector<std::string>* arguments, std::optional<EventArgumentSave>* save,
                           std::string* error) {
  save->reset();
  // The loop comes round again after a good --save only to catch a second one. For example,
  // {"--save", "E", "F", "x"} leaves {"x"} and ends.
  while (!arguments->empty() && (*arguments)[0] == "--save") {
    if (save->has_value()) {
      *error = "--save given twice";
      return false;
    }
    if (arguments->size() < 3 || (*arguments)[1].empty() || (*arguments)[2].empty()) {
      *error = "--save needs an event selector and a file";
      return false;
    }
    *save = EventArgumentSave{(*arguments)[1], (*arguments)[2]};
    arguments->erase(arguments->begin(), arguments->begin() + 3);
  }
  return true;
}

bool writeEventArgumentFile(const hvx::Value& value, const std::filesystem::path& file, std::string* error) {
  // Encoding comes before any file is opened, so a value that cannot be encoded leaves nothing to
  // clean up.
  const hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(value);
  if (!encoded) {
    *error = "the argument has no XML property-list form (" + encoded.error + ")";
    return false;
  }
  // The same directory as the target keeps both names on one file system, which rename needs; the
  // process id keeps concurrent runs apart.
  const std::filesystem::path temporary = file.string() + ".tmp-" + std::to_string(::getpid());
  // With O_EXCL an existing file of that name makes the open fail instead of being reused, so mode
  // 0600 applies to a newly made file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  const hvx::Data& bytes = *encoded.bytes;
  size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked, so each round goes on from `written`.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Kept because close can change errno before the message is built.
  const int writeErrno = errno;
  const bool closed = ::close(fd) == 0;
  // The order matters: rename is reached only once all bytes are written and close has succeeded.
  if (written != bytes.size() || !closed || std::rename(temporary.c_str(), file.c_str()) != 0) {
    *error = file.string() + ": " + std::strerror(written != bytes.size() ? writeErrno : errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace hvxctl
