// The memory of one run on Linux: its blocks carved, two by two, out of one
// reservation of 2 MiB-aligned address space advised for transparent huge
// pages (MADV_HUGEPAGE). Each pair is made writable and backed as a whole,
// as one huge page where the kernel can find one, compacting free memory
// for it whatever its huge-page settings (see Collapse.h); where it cannot
// (no 2 MiB to be had, or huge pages off for the process) the pair is in
// 4 KiB pages. A pair goes back as a whole once neither of its blocks is
// held, so a huge page is never split. Nothing is written to the blocks
// here: their stores are the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/Platform.h"
#include "platform/linux/KernelFile.h"
#include "platform/linux/memory/Collapse.h"

namespace velkutra::platform {

class RunRegion {
 public:
  static constexpr std::size_t kPairSize = 2 * kBlockSize;
  static constexpr std::int64_t kMaxPairs = 512;  // a run holds 1024 blocks at most

  // advise: the calls that back pairs, madvise's (nullptr); a seam for
  // refusals and fallen-back faults on demand.
  explicit RunRegion(Collapser::Advise advise = nullptr);
  ~RunRegion() { Close(); }
  RunRegion(const RunRegion&) = delete;
  RunRegion& operator=(const RunRegion&) = delete;

  // Address space for `pairs` pairs (at most kMaxPairs); false when none could be had.
  bool Open(std::int64_t pairs);
  // Gives back the whole region, held blocks included.
  void Close();
  bool IsOpen() const { return base_ != nullptr; }
  // Blocks still to be handed out, and handed out so far.
  std::int64_t BlocksLeft() const { return 2 * pairs_ - handedOut_; }
  std::int64_t HandedOut() const { return handedOut_; }
  bool Contains(const void* block) const;

  struct Commit {
    void* block = nullptr;  // nullptr when the kernel refused
    std::int64_t backed = 0;  // blocks of memory backed for it: 0 (backed with its partner), 1 or 2
  };
  // The next block, writable and, with populate, backed before it is handed
  // out. roomBlocks is how many blocks may be backed for it: with 2 or more,
  // its pair is backed whole, the chance of a huge page.
  Commit CommitNext(std::int64_t roomBlocks, bool populate);
  void Release(void* block);

  // A new run: collapses are asked for again, whatever stopped them before.
  void RestartCollapses() { collapser_.Restart(); }

  // The call the kernel refused at the last failed commit, and its errno.
  struct Failure {
    const char* call = "";
    int error = 0;
  };
  Failure LastFailure() const { return failure_; }

  // Bytes of the region in huge pages now, from smaps opened beforehand and
  // read through piece; nothing where the kernel does not say.
  std::optional<std::uint64_t> HugeBytes(const KernelFile& smaps, std::span<char> piece) const;

 private:
  std::byte* PairStart(std::int64_t pair) const { return base_ + pair * static_cast<std::ptrdiff_t>(kPairSize); }
  bool Back(std::byte* start, std::size_t length, bool populate);
  bool TouchAndCollapse(std::byte* pair);
  void Free(std::int64_t pair);

  std::byte* base_ = nullptr;
  std::int64_t pairs_ = 0;
  std::int64_t handedOut_ = 0;
  Failure failure_;
  Collapser::Advise advise_;
  Collapser collapser_;
  std::array<std::uint8_t, kMaxPairs> backedHalves_{};  // per pair: halves backed, 0 to 2
  std::array<std::uint8_t, kMaxPairs> heldHalves_{};    // per pair: halves handed out and not yet released
};

}  // namespace velkutra::platform
