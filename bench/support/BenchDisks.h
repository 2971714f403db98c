#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <system_error>

namespace hvx::bench {

// The two disks the message road is measured on: tmpfs (/dev/shm), where a sync costs nothing
// and the daemon's own work shows, and the disk the build lies on (bench-scratch/ of the build
// tree, beside the benchmark programs' directory), where every durable write waits for the device.
struct BenchDisk {
  const char* name;  // the last part of the benchmarks' names
  std::string parent;  // where their temporary directories go
};

inline const std::array<BenchDisk, 2>& benchDisks() {
  static const std::array<BenchDisk, 2> disks = [] {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    std::filesystem::path scratch = program.parent_path().parent_path() / "bench-scratch";
    std::filesystem::create_directories(scratch, error);
    if (error || program.empty()) scratch = "/tmp";
    return std::array<BenchDisk, 2>{BenchDisk{"tmpfs", "/dev/shm"}, BenchDisk{"disk", scratch.string()}};
  }();
  return disks;
}

// One 4 KiB write and fdatasync of a file of its own on `parent`: what one durable write costs
// there. The file is removed with the object.
class FdatasyncProbe {
 public:
  explicit FdatasyncProbe(const std::string& parent)
      : path_(parent + "/hvx-fdatasync-probe-" + std::to_string(::getpid())) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~FdatasyncProbe() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  FdatasyncProbe(const FdatasyncProbe&) = delete;
  FdatasyncProbe& operator=(const FdatasyncProbe&) = delete;

  bool once() {
    return fd_ >= 0 && ::pwrite(fd_, block_, sizeof block_, 0) == static_cast<ssize_t>(sizeof block_) &&
           ::fdatasync(fd_) == 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
  char block_[4096] = {};
};

}  // namespace hvx::bench
