/*
 * Hands out one process-wide source, built on first use, whose status call passes the pid to
 * ProcessStatus::read and returns its answer.
 */
#include "platform/system/ProcessStatusSource.h"

namespace platform {
namespace {

class ProcStatSource : public ProcessStatusSource {
 public:
  std::optional<ProcessStatus> status(pid_t pid) override { return ProcessStatus::read(pid); }
};

}  // namespace

std::shared_ptr<ProcessStatusSource> ProcessStatusSource::system() {
  static const std::shared_ptr<ProcessStatusSource> source = std::make_shared<ProcStatSource>();
  return source;
}

}  // namespace platform
