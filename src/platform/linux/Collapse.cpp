/*
 * Makes at most two advise_ calls for a range; once stopped_ is set, Collapse returns false
 * without calling at all.
 */
#include "platform/linux/Collapse.h"

#include <cerrno>

namespace velkutra::platform {

bool Collapser::Collapse(void* start, std::size_t length) {
  for (int attempt = 0; attempt < 2 && !stopped_; ++attempt) {
    if (advise_(start, length, kCollapse) == 0) return true;
    const int error = errno;
    if (error == EAGAIN) continue;
    stopped_ = error == EINVAL || error == ENOMEM || error == EBUSY;
    return false;
  }
  // Two EAGAIN answers end here with stopped_ still clear, so the next range is tried.
  return false;
}

}  // namespace velkutra::platform
