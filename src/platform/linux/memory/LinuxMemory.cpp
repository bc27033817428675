#include "platform/linux/memory/LinuxMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/linux/memory/CommitLimit.h"
#include "platform/linux/memory/HugePages.h"
#include "platform/linux/memory/MemoryStatus.h"

namespace velkutra::platform {
namespace {

constexpr std::uint64_t kMiB = 1048576;
// How often a run looks at the memory status anew: often enough to notice
// other programs growing, rarely enough to cost nothing beside the stores.
constexpr int kCommitsPerLook = 32;
// How often the guard samples others' signs while nothing is reclaimed: no
// one's cache is taken then, and a sample costs a tenth of a commit.
constexpr int kCommitsPerSign = 8;

}  // namespace

std::uint64_t SafetyReserve(std::uint64_t totalPhys) { return std::max<std::uint64_t>(totalPhys / 10, 32 * kMiB); }

LinuxMemory::Layout LinuxMemory::SystemLayout() {
  static const Layout layout = HugePageSize() == RunRegion::kPairSize ? Layout::HugePages : Layout::Blocks;
  return layout;
}

MemoryStatus LinuxMemory::QueryStatus() {
  MemoryLook look;
  look.Open();
  const auto figures = look.Read();
  statusFailure_ = figures.failure ? Describe(*figures.failure) : std::string();
  // The first look is the component's, a second before the job: the start of
  // the guard's baseline.
  if (!startSample_) StartGuard(figures.groupRefaults);
  return figures.status;
}

GuardSample LinuxMemory::SampleSigns(std::optional<std::uint64_t> groupRefaults) {
  return signs_.Sample(MonotonicMicroseconds(), groupRefaults);
}

// The files are given back until the job: where descriptors are scarce, the
// look's, opened first at the job, are the ones a run cannot do without.
void LinuxMemory::StartGuard(std::optional<std::uint64_t> groupRefaults) {
  signs_.Open();
  startSample_ = SampleSigns(groupRefaults);
  signs_.Close();
}

// Once per job, before its first commit: what others did in the second
// since the start is what they do anyway.
void LinuxMemory::BaselineGuard() {
  if (guardBaselined_) return;
  const auto groupRefaults = look_.Read().groupRefaults;
  if (!startSample_) StartGuard(groupRefaults);
  signs_.Open();
  guard_.Baseline(*startSample_, SampleSigns(groupRefaults));
  guardBaselined_ = true;
  ownCallMicroseconds_ = 0;
}

bool LinuxMemory::GuardStops() {
  if (stopped_.Stop()) return true;
  // Once the kernel reclaims, every commit may take a hot page, which is read
  // back within a second: each MiB then counts.
  if (++commitsSinceSigns_ < (reclaiming_ ? 1 : kCommitsPerSign)) return false;
  commitsSinceSigns_ = 0;
  // A group's counter is read with the rest of its figures.
  if (groupRefaults_) Look();
  const GuardSample now = SampleSigns(groupRefaults_);
  reclaiming_ = reclaiming_ || guard_.Reclaiming(now);
  stopped_ = guard_.Look(now, ownCallMicroseconds_);
  return stopped_.Stop();
}

// The room above the reserves now, from the run's files opened at its start:
// nothing is allocated. A file that cannot be read leaves no room, and is
// the refusal's cause.
void LinuxMemory::Look() {
  commitsSinceLook_ = 0;
  blocksOfRoom_ = 0;
  commitBinds_ = false;
  // A block committed outside a run finds the files itself.
  if (!look_.IsOpen()) look_.Open();
  const auto look = look_.Read();
  if (look.failure) {
    refusal_ = {Refused::Unreadable, "", 0, *look.failure};
    return;
  }
  groupRefaults_ = look.groupRefaults;
  const MemoryStatus status = look.status;
  const std::uint64_t reserve = SafetyReserve(status.totalPhys);
  blocksOfRoom_ = status.availPhys > reserve ? static_cast<std::int64_t>((status.availPhys - reserve) / kBlockSize) : 0;
  if (const auto headroom = look.commitHeadroom) {
    // What the run has backed was headroom too before it took it.
    if (!commitHeadroomAtStart_) {
      commitHeadroomAtStart_ = *headroom + static_cast<std::uint64_t>(runBacked_) * kBlockSize;
    }
    const std::int64_t commitRoom = BlocksAboveCommitReserve(*headroom, *commitHeadroomAtStart_, kBlockSize);
    commitBinds_ = commitRoom < blocksOfRoom_;
    blocksOfRoom_ = std::min(blocksOfRoom_, commitRoom);
  }
}

bool LinuxMemory::HasRoomForBlock() {
  if (blocksOfRoom_ <= 0 || commitsSinceLook_ >= kCommitsPerLook) Look();
  return blocksOfRoom_ > 0;
}

void LinuxMemory::TakeRoom(std::int64_t blocks) {
  blocksOfRoom_ -= blocks;
  runBacked_ += blocks;
  ++commitsSinceLook_;
}

namespace {

// MAP_POPULATE does not say whether it backed every page: ask the kernel.
bool EveryPageResident(void* block) {
  // Room for 4 KiB pages, the smallest Linux has; larger ones fill fewer entries.
  static const auto pages = kBlockSize / static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::array<unsigned char, kBlockSize / 4096> resident{};
  if (pages > resident.size() || mincore(block, kBlockSize, resident.data()) != 0) return false;
  return std::all_of(resident.begin(), resident.begin() + static_cast<std::ptrdiff_t>(pages),
                     [](unsigned char page) { return (page & 1) != 0; });
}

void* MapBlock(LinuxMemory::Backing backing) {
  const int populate = backing == LinuxMemory::Backing::MapPopulate ? MAP_POPULATE : 0;
  void* const block =
      mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Worthless in a core dump, where a run's blocks would add a GiB of zeros
  // and seconds of writing.
  madvise(block, kBlockSize, MADV_DONTDUMP);
  bool backed = true;
  switch (backing) {
    case LinuxMemory::Backing::Populate:
      // EINVAL: a kernel before 5.14; the stores that follow back the pages instead.
      backed = madvise(block, kBlockSize, MADV_POPULATE_WRITE) == 0 || errno == EINVAL;
      break;
    case LinuxMemory::Backing::MapPopulate:
      backed = EveryPageResident(block);
      break;
    case LinuxMemory::Backing::Faults:
      break;
  }
  if (!backed) {
    munmap(block, kBlockSize);
    errno = ENOMEM;
    return nullptr;
  }
  return block;
}

}  // namespace

std::string LinuxMemory::WhyRefused() const {
  switch (refusal_.kind) {
    case Refused::System:
      return std::string("the system gave no more (") + refusal_.call + ": " + std::strerror(refusal_.error) + ")";
    case Refused::CommitReserve:
      return "the commit headroom left is the reserve (strict overcommit)";
    case Refused::Unreadable:
      return Describe(refusal_.file);
    case Refused::Guarded:
      return std::string(stopped_.Reason());
    case Refused::Not:
      return statusFailure_;
    case Refused::Reserve:
      break;
  }
  return {};
}

void LinuxMemory::BeginRun(std::int64_t blocks) {
  region_.Close();
  peakSeen_ = false;
  // Each run looks afresh at its first block, and takes the commit headroom then.
  commitsSinceLook_ = kCommitsPerLook;
  runBacked_ = 0;
  commitHeadroomAtStart_.reset();
  // A lone block gains nothing from a pair; an odd run's last block is one
  // of its own (see CommitBlock), so a run never backs more than it holds.
  if (layout_ == Layout::HugePages) region_.Open(blocks / 2);
  region_.RestartCollapses();
  // Found and opened here, where allocating is still allowed.
  look_.Open();
  BaselineGuard();
  commitsSinceSigns_ = 0;
  smaps_ = layout_ == Layout::HugePages ? KernelFile("/proc/self/smaps") : KernelFile();
  if (smaps_.OpenError() != 0) ++runsNotCounted_;
}

void LinuxMemory::EndRun() {
  region_.Close();
  look_.Close();
  smaps_.Close();
}

void* LinuxMemory::CommitBlock() {
  refusal_ = {};
  if (GuardStops()) {
    refusal_.kind = Refused::Guarded;
    return nullptr;
  }
  if (!HasRoomForBlock()) {
    if (refusal_.kind == Refused::Not) refusal_.kind = commitBinds_ ? Refused::CommitReserve : Refused::Reserve;
    return nullptr;
  }
  if (region_.BlocksLeft() > 0) {
    const std::uint64_t callStart = MonotonicMicroseconds();
    const RunRegion::Commit commit = region_.CommitNext(blocksOfRoom_, backing_ != Backing::Faults);
    ownCallMicroseconds_ += MonotonicMicroseconds() - callStart;
    if (commit.block == nullptr) {
      refusal_ = {Refused::System, region_.LastFailure().call, region_.LastFailure().error, {}};
      return nullptr;
    }
    TakeRoom(commit.backed);
    return commit.block;
  }
  const std::uint64_t callStart = MonotonicMicroseconds();
  void* const block = MapBlock(backing_);
  ownCallMicroseconds_ += MonotonicMicroseconds() - callStart;
  if (block == nullptr) {
    refusal_ = {Refused::System, "mmap", errno, {}};
    return nullptr;
  }
  TakeRoom(1);
  return block;
}

void LinuxMemory::ReleaseBlock(void* block) {
  if (!region_.Contains(block)) {
    munmap(block, kBlockSize);
    return;
  }
  // The first release comes when the run holds the most: count its huge pages then.
  if (!peakSeen_) {
    peakSeen_ = true;
    // A huge page may back a block the run never took (its partner was refused): not the run's.
    if (const auto huge = region_.HugeBytes(smaps_, smapsPiece_)) {
      const auto handedOut = static_cast<std::uint64_t>(region_.HandedOut()) * kBlockSize;
      hugeBytes_ = hugeBytes_.value_or(0) + std::min(*huge, handedOut);
    }
  }
  region_.Release(block);
}

LinuxMemory& SystemLinuxMemory() {
  static LinuxMemory memory;
  return memory;
}

MemoryServices& SystemMemory() { return SystemLinuxMemory(); }

}  // namespace velkutra::platform
