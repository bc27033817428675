// Huge pages asked for, pair by pair, where the kernel's fault path would not
// make them: MADV_COLLAPSE (Linux 6.1) allocates a huge page with direct
// reclaim and compaction, as the caller and whatever the sysfs settings say,
// and moves the pair's pages into it. Only huge pages off for the process
// (PR_SET_THP_DISABLE) or for the range (MADV_NOHUGEPAGE) stop it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velkutra::platform {

// How a pair backed whole becomes a huge page.
enum class HugePageWay {
  // The fault may compact for a huge page: the pair is populated whole, then
  // collapsed, which returns at once where the fault made a huge page and
  // mends a pair that fell back to 4 KiB pages.
  FaultThenCollapse,
  // The fault may not (THP off, defrag never or defer): one 4 KiB page makes
  // the pair's page table, then the collapse makes the huge page, zeroing the
  // rest; where the kernel refuses, the pair is populated in 4 KiB pages.
  TouchThenCollapse,
};

// Whether a fault in memory advised MADV_HUGEPAGE compacts memory for a huge
// page of 2 MiB, from the sysfs settings under root: enabled (or its per-size
// hugepages-2048kB/enabled) not never, and defrag always, madvise or
// defer+madvise. defer only wakes kcompactd and falls back at once.
bool FaultCompacts(const std::string& root = "");
HugePageWay ChooseHugePageWay(const std::string& root = "");

// The word in brackets of a sysfs choice ("always [madvise] never"); empty
// where the file is missing or names none.
std::string SelectedChoice(const std::string& path);

class Collapser {
 public:
  // madvise's signature: 0, or -1 with errno. A seam for refusals on demand.
  using Advise = int (*)(void* start, std::size_t length, int advice);
  static constexpr int kCollapse = 25;  // MADV_COLLAPSE, which older headers lack

  explicit Collapser(Advise advise);
  // A new run asks again, whatever the last one was refused.
  void Restart() { stopped_ = false; }
  // True once one huge page backs [start, start + length). Refusals: EAGAIN
  // (pages briefly busy) is tried once more; EINVAL (a kernel without it, or
  // huge pages off for the process) and ENOMEM or EBUSY (no huge page to be
  // had, for the system or the memory group) end collapsing for the run;
  // anything else leaves this pair as it is.
  bool Collapse(void* start, std::size_t length);
  bool Stopped() const { return stopped_; }
  std::int64_t Collapsed() const { return collapsed_; }

 private:
  Advise advise_;
  bool stopped_ = false;
  std::int64_t collapsed_ = 0;
};

}  // namespace velkutra::platform
