/*
 * Keeps the newest text apart from the framed line going out, so a new text can arrive while a
 * half-written line still needs its remaining bytes.
 */
#include "platform/linux/watch/TerminalLine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velkutra::platform {
namespace {

constexpr std::string_view kStart = "\r";
constexpr std::string_view kErase = "\033[K";

}  // namespace

void TerminalLine::Redraw(int nonBlocking, std::string_view text) {
  // Cut at 508 bytes (512 less 1 for kStart and 3 for kErase), so the framed line fits line_.
  latestLength_ = std::min(text.size(), kMost - kStart.size() - kErase.size());
  std::memcpy(latest_, text.data(), latestLength_);
  fresh_ = true;
  begun_ = true;
  Push(nonBlocking);
}

bool TerminalLine::Finish(int blocking) {
  if (!begun_) return false;
  return Push(blocking);
}

bool TerminalLine::Push(int descriptor) {
  for (;;) {
    // A line of which nothing went out yet gives way to a newer one.
    if (fresh_ && (written_ == 0 || written_ == length_)) {
      std::size_t at = 0;
      for (const std::string_view part : {kStart, std::string_view(latest_, latestLength_), kErase}) {
        std::memcpy(line_ + at, part.data(), part.size());
        at += part.size();
      }
      length_ = at;
      written_ = 0;
      fresh_ = false;
    }
    // Reached only with no newer text waiting: if 10 of 50 bytes went out earlier, the other 40 go
    // first, then the next pass frames latest_ and sends it.
    if (written_ == length_) return true;
    const ssize_t written = write(descriptor, line_ + written_, length_ - written_);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;  // EAGAIN: the terminal takes nothing now
    written_ += static_cast<std::size_t>(written);
  }
}

}  // namespace velkutra::platform
