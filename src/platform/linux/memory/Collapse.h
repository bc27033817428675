// Huge pages asked for, pair by pair: MADV_COLLAPSE (Linux 6.1) allocates a
// huge page with direct reclaim and compaction, as the caller and whatever
// the sysfs settings say (enabled, defrag, hugepages-2048kB/enabled), and
// moves the pair's pages into it, zeroing the ones never touched; for a pair
// that is one already it returns at once. Only huge pages off for the
// process (PR_SET_THP_DISABLE) or for the range (MADV_NOHUGEPAGE) stop it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkutra::platform {

class Collapser {
 public:
  // madvise's signature: 0, or -1 with errno. A seam for refusals on demand.
  using Advise = int (*)(void* start, std::size_t length, int advice);
  static constexpr int kCollapse = 25;  // MADV_COLLAPSE, which older headers lack

  // A huge page refused this many times in a row means memory is short:
  // after failed compactions the kernel turns down up to 63 requests in a
  // row without trying (compaction deferred, at most 1 << 6 requests), so
  // fewer say nothing about the memory the next request will find.
  static constexpr int kRefusalsInARow = 64;

  explicit Collapser(Advise advise) : advise_(advise) {}
  // A new run asks again, whatever the last one was refused.
  void Restart() {
    stopped_ = false;
    refusedInARow_ = 0;
  }
  // True once one huge page backs [start, start + length). Refusals: EAGAIN
  // (pages briefly busy) is tried once more; EINVAL (a kernel without it, or
  // huge pages off for the process) and EBUSY (the memory group's limit) end
  // collapsing for the run; ENOMEM (no huge page to be had) ends it once
  // kRefusalsInARow pairs in a row were refused, since refusals in a
  // fragmented zone come in bursts while compaction is deferred, not only
  // where memory runs short; anything else leaves this pair as it is.
  bool Collapse(void* start, std::size_t length);
  bool Stopped() const { return stopped_; }

 private:
  Advise advise_;
  bool stopped_ = false;
  int refusedInARow_ = 0;
};

}  // namespace velkutra::platform
