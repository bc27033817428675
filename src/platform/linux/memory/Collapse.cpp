/*
 * Asks for a huge page through advise_ and sorts refusals by errno into retry, skip or stop.
 */
#include "platform/linux/memory/Collapse.h"

#include <cerrno>

namespace velkutra::platform {

bool Collapser::Collapse(void* start, std::size_t length) {
  for (int attempt = 0; attempt < 2 && !stopped_; ++attempt) {
    if (advise_(start, length, kCollapse) == 0) {
      // One success clears the count: 63 refusals, a success and 63 more do not stop the run.
      refusedInARow_ = 0;
      return true;
    }
    const int error = errno;
    if (error == EAGAIN) continue;
    if (error == ENOMEM) ++refusedInARow_;
    stopped_ = error == EINVAL || error == EBUSY || refusedInARow_ >= kRefusalsInARow;
    return false;
  }
  return false;
}

}  // namespace velkutra::platform
