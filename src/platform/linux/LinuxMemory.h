// The Linux memory services: each block is its own private anonymous mapping,
// backed before it is handed out, and refused while it would leave less than
// a safety reserve of the memory the process can have.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Platform.h"

namespace velkutra::platform {

// The memory a commit must leave available: a tenth of the total the process
// can have, and at least 32 MiB. Linux overcommits, so without it a large run
// would end in the OOM killer instead of a refused commit; and user-space OOM
// killers commonly act once less than a tenth is available.
std::uint64_t SafetyReserve(std::uint64_t totalPhys);

class LinuxMemory final : public MemoryServices {
 public:
  enum class Backing {
    Populate,     // the kernel backs the whole block in one call (MADV_POPULATE_WRITE)
    MapPopulate,  // the mapping call backs it (MAP_POPULATE), checked with mincore
    Faults,       // the first store to each page backs it
  };

  explicit LinuxMemory(Backing backing = Backing::MapPopulate) : backing_(backing) {}

  MemoryStatus QueryStatus() override;
  void* CommitBlock() override;
  void ReleaseBlock(void* block) override;
  std::string WhyRefused() const override { return refusal_; }

 private:
  bool HasRoomForBlock();

  Backing backing_;
  std::int64_t blocksOfRoom_ = 0;      // blocks that fit above the reserve at the last look
  int commitsSinceLook_ = 0;
  std::string refusal_;  // why the system gave no block, where it was not the reserve
};

}  // namespace velkutra::platform
