#include "platform/linux/LinuxMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>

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

void* LinuxMemory::CommitBlock() {
  if (!HasRoomForBlock()) return nullptr;
  void* const block =
      mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // EINVAL: a kernel before 5.14; the stores that follow back the pages instead.
  if (backing_ == Backing::Populate && madvise(block, kBlockSize, MADV_POPULATE_WRITE) != 0 &&
      errno != EINVAL) {
    munmap(block, kBlockSize);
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
