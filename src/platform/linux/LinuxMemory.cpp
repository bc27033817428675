#include "platform/linux/LinuxMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/linux/MemoryStatus.h"

namespace velkutra::platform {
namespace {

constexpr std::uint64_t kMiB = 1048576;
// How often a run looks at the memory status anew: often enough to notice
// other programs growing, rarely enough to cost nothing beside the stores.
constexpr int kCommitsPerLook = 32;

}  // namespace

std::uint64_t SafetyReserve(std::uint64_t totalPhys) { return std::max<std::uint64_t>(totalPhys / 10, 32 * kMiB); }

MemoryStatus LinuxMemory::QueryStatus() { return ReadMemoryStatus(); }

bool LinuxMemory::HasRoomForBlock() {
  if (blocksOfRoom_ <= 0 || commitsSinceLook_ >= kCommitsPerLook) {
    const MemoryStatus status = QueryStatus();
    const std::uint64_t reserve = SafetyReserve(status.totalPhys);
    blocksOfRoom_ = status.availPhys > reserve
                        ? static_cast<std::int64_t>((status.availPhys - reserve) / kBlockSize)
                        : 0;
    commitsSinceLook_ = 0;
  }
  return blocksOfRoom_ > 0;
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

void* LinuxMemory::CommitBlock() {
  refusal_.clear();
  if (!HasRoomForBlock()) return nullptr;
  void* const block = MapBlock(backing_);
  if (block == nullptr) {
    refusal_ = std::string("the system gave no more (mmap: ") + std::strerror(errno) + ")";
    return nullptr;
  }
  --blocksOfRoom_;
  ++commitsSinceLook_;
  return block;
}

void LinuxMemory::ReleaseBlock(void* block) { munmap(block, kBlockSize); }

MemoryServices& SystemMemory() {
  static LinuxMemory memory;
  return memory;
}

}  // namespace velkutra::platform
