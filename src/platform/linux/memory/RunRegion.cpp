#include "platform/linux/memory/RunRegion.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/memory/HugePages.h"

namespace velkutra::platform {
namespace {

std::uintptr_t Address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// Inaccessible address space, committing nothing: a private mapping is
// charged against the commit limit only once it is made writable.
void* Reserve(void* at, std::size_t length) {
  const int fixed = at != nullptr ? MAP_FIXED : 0;
  return mmap(at, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
}

// Address space for pairs and the slack to align them, or, where a limit on
// address space (RLIMIT_AS) refuses that much, for the most pairs it allows;
// pairs says how many. MAP_FAILED where not even one pair fits.
void* ReserveMost(std::int64_t& pairs) {
  const auto length = [](std::int64_t count) { return static_cast<std::size_t>(count + 1) * RunRegion::kPairSize; };
  void* const whole = Reserve(nullptr, length(pairs));
  if (whole != MAP_FAILED || errno != ENOMEM) return whole;
  std::int64_t fits = 0;
  std::int64_t refused = pairs;
  while (refused - fits > 1) {
    const std::int64_t middle = fits + (refused - fits) / 2;
    void* const trial = Reserve(nullptr, length(middle));
    if (trial == MAP_FAILED) {
      refused = middle;
    } else {
      munmap(trial, length(middle));
      fits = middle;
    }
  }
  pairs = fits;
  return fits == 0 ? MAP_FAILED : Reserve(nullptr, length(fits));
}

}  // namespace

RunRegion::RunRegion(Collapser::Advise advise)
    : advise_(advise != nullptr ? advise : &madvise), collapser_(advise_) {}

bool RunRegion::Open(std::int64_t pairs) {
  Close();
  pairs = std::clamp<std::int64_t>(pairs, 0, kMaxPairs);
  if (pairs == 0) return false;
  // One pair's worth more than needed, so that a 2 MiB boundary falls inside.
  void* const raw = ReserveMost(pairs);
  if (raw == MAP_FAILED) return false;
  const std::size_t length = static_cast<std::size_t>(pairs) * kPairSize;
  const std::uintptr_t start = Address(raw);
  const std::uintptr_t aligned = (start + kPairSize - 1) & ~(std::uintptr_t{kPairSize} - 1);
  const std::size_t head = aligned - start;
  if (head != 0) munmap(raw, head);
  munmap(reinterpret_cast<void*>(aligned + length), kPairSize - head);
  base_ = reinterpret_cast<std::byte*>(aligned);
  pairs_ = pairs;
  handedOut_ = 0;
  backedHalves_.fill(0);
  heldHalves_.fill(0);
  // Both flags outlast mprotect. EINVAL from the first: a kernel without
  // huge pages, whose faults are 4 KiB ones anyway.
  madvise(base_, length, MADV_HUGEPAGE);
  // Worthless in a core dump, where a run would add a GiB of zeros.
  madvise(base_, length, MADV_DONTDUMP);
  return true;
}

void RunRegion::Close() {
  if (base_ == nullptr) return;
  munmap(base_, static_cast<std::size_t>(pairs_) * kPairSize);
  base_ = nullptr;
  pairs_ = 0;
  handedOut_ = 0;
}

bool RunRegion::Contains(const void* block) const {
  return base_ != nullptr && Address(block) >= Address(base_) &&
         Address(block) < Address(base_) + static_cast<std::uintptr_t>(pairs_) * kPairSize;
}

bool RunRegion::Back(std::byte* start, std::size_t length, bool populate) {
  // Made writable, the range is charged against the commit limit, which may refuse it.
  if (mprotect(start, length, PROT_READ | PROT_WRITE) != 0) {
    failure_ = {"mprotect", errno};
    return false;
  }
  if (!populate || (length == kPairSize && TouchAndCollapse(start))) return true;
  // Refused a huge page, the pair is backed in 4 KiB pages. EINVAL: a kernel
  // before 5.14; the caller's stores back the pages instead.
  if (advise_(start, length, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
    failure_ = {"madvise", errno};
    advise_(start, length, MADV_DONTNEED);
    mprotect(start, length, PROT_NONE);
    return false;
  }
  return true;
}

// The first 4 KiB page is faulted in: as a huge page where the settings let
// the fault compact for one and it finds one (the collapse then returns at
// once), else as one page of a page table, which a collapse needs (on none
// it fails with EINVAL); the collapse then zeroes the other 511 in a huge
// page. Cheaper than backing all 512 pages first and then collapsing them:
// nothing is copied, no page faulted twice.
bool RunRegion::TouchAndCollapse(std::byte* pair) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return !collapser_.Stopped() && advise_(pair, page, MADV_POPULATE_WRITE) == 0 &&
         collapser_.Collapse(pair, kPairSize);
}

RunRegion::Commit RunRegion::CommitNext(std::int64_t roomBlocks, bool populate) {
  if (base_ == nullptr || BlocksLeft() <= 0) return {};
  const std::int64_t pair = handedOut_ / 2;
  const std::int64_t half = handedOut_ % 2;
  const auto slot = static_cast<std::size_t>(pair);
  std::byte* const block = PairStart(pair) + half * static_cast<std::ptrdiff_t>(kBlockSize);
  std::int64_t backed = 0;
  if (backedHalves_[slot] <= half) {
    // The first block of a pair brings its partner along where there is room
    // for both; otherwise each half is backed on its own, in 4 KiB pages.
    backed = half == 0 && roomBlocks >= 2 ? 2 : 1;
    if (roomBlocks < 1 || !Back(block, static_cast<std::size_t>(backed) * kBlockSize, populate)) return {};
    backedHalves_[slot] = static_cast<std::uint8_t>(half + backed);
  }
  ++heldHalves_[slot];
  ++handedOut_;
  return {block, backed};
}

void RunRegion::Release(void* block) {
  if (!Contains(block)) return;
  const auto pair = static_cast<std::int64_t>((Address(block) - Address(base_)) / kPairSize);
  const auto slot = static_cast<std::size_t>(pair);
  if (heldHalves_[slot] == 0) return;
  --heldHalves_[slot];
  // A pair whose second block is yet to come stays, for it; Close takes it otherwise.
  if (heldHalves_[slot] == 0 && handedOut_ >= 2 * (pair + 1)) Free(pair);
}

// Mapped over afresh, inaccessible: its memory goes back to the kernel at
// once, and the address space stays ours until Close, so nothing else can
// be mapped into the region.
void RunRegion::Free(std::int64_t pair) {
  Reserve(PairStart(pair), kPairSize);
  backedHalves_[static_cast<std::size_t>(pair)] = 0;
}

std::optional<std::uint64_t> RunRegion::HugeBytes(const KernelFile& smaps, std::span<char> piece) const {
  if (base_ == nullptr) return std::nullopt;
  const std::uintptr_t begin = Address(base_);
  return OwnAnonHugeBytesIn(smaps, piece, begin, begin + static_cast<std::uintptr_t>(pairs_) * kPairSize);
}

}  // namespace velkutra::platform
