#include "qzMaxMems.h"

#include <algorithm>
#include <array>

#include "core/Extended.h"

namespace velkutra {

// The blocks of one run, on the caller's stack. Whatever is still committed
// when the table goes away is released, in commit order, so neither an abort
// nor an exception from an event handler leaks a block. The memory services
// learn the run's extent before its first block and its end after its last.
class TqzMaxMems::BlockTable {
 public:
  BlockTable(platform::MemoryServices& memory, std::int64_t limit) : memory_(memory) { memory_.BeginRun(limit); }
  ~BlockTable() {
    ReleaseRest();
    memory_.EndRun();
  }
  BlockTable(const BlockTable&) = delete;
  BlockTable& operator=(const BlockTable&) = delete;

  // Commits and touches the next block; false when the system refused it.
  bool CommitNext() {
    void* const block = memory_.CommitBlock();
    if (block == nullptr) return false;
    entries_[static_cast<std::size_t>(committed_++)] = block;
    WriteEveryWord(block);
    return true;
  }
  void ReleaseNext() { memory_.ReleaseBlock(entries_[static_cast<std::size_t>(released_++)]); }
  void ReleaseRest() {
    while (released_ < committed_) ReleaseNext();
  }

 private:
  // Zero in every 32-bit word, lowest address first, so every page gets backed.
  // The block goes on to ReleaseBlock, so the stores cannot be dropped.
  static void WriteEveryWord(void* block) {
    auto* const words = static_cast<std::uint32_t*>(block);
    for (std::size_t i = 0; i < platform::kBlockSize / sizeof(std::uint32_t); ++i) words[i] = 0;
  }

  platform::MemoryServices& memory_;
  std::array<void*, kMaxBlocks> entries_{};
  std::int64_t committed_ = 0;
  std::int64_t released_ = 0;
};

namespace {

// Clears the busy flag however the run ends.
class WorkingFlag {
 public:
  explicit WorkingFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~WorkingFlag() { flag_ = false; }
  WorkingFlag(const WorkingFlag&) = delete;
  WorkingFlag& operator=(const WorkingFlag&) = delete;

 private:
  bool& flag_;
};

}  // namespace

std::int64_t ProgressValue(std::int64_t count, std::int64_t steps) {
  return RoundHalfEven(Multiply(Divide(count, steps), 100));
}

TqzMaxMems::TqzMaxMems(TComponent* AOwner, platform::MemoryServices& memory)
    : TComponent(AOwner), FMemory(memory) {
  FTotalMemory = static_cast<std::int64_t>(FMemory.QueryStatus().totalPhys);
}

std::int64_t TqzMaxMems::FreeMemory() const {
  const platform::MemoryStatus status = FMemory.QueryStatus();
  return static_cast<std::int64_t>(status.totalPhys - status.availPhys);
}

void TqzMaxMems::DefragAll() { DefragMemory(FTotalMemory / 1048576); }

void TqzMaxMems::ReportProgress(std::int64_t count, std::int64_t steps) {
  if (FOnProgress) FOnProgress(this, ProgressValue(count, steps));
}

TqzMaxMems::RunEnd TqzMaxMems::CommitPhase(BlockTable& blocks, std::int64_t limit,
                                           std::int64_t& count) {
  const std::int64_t steps = 2 * limit;
  for (std::int64_t i = 0; i < limit; ++i) {
    // A refused commit ends the run like an abort: the system is out of memory.
    if (!blocks.CommitNext()) return RunEnd::Aborted;
    ReportProgress(++count, steps);
    if (FAbort) return RunEnd::Aborted;
  }
  return RunEnd::Completed;
}

TqzMaxMems::RunEnd TqzMaxMems::ReleasePhase(BlockTable& blocks, std::int64_t limit,
                                            std::int64_t& count) {
  const std::int64_t steps = 2 * limit;
  for (std::int64_t i = 0; i < limit; ++i) {
    blocks.ReleaseNext();
    ReportProgress(++count, steps);
    if (FAbort) return RunEnd::Aborted;
  }
  return RunEnd::Completed;
}

void TqzMaxMems::DefragMemory(std::int64_t MemoryLimit) {
  FAbort = false;
  if (FWorking) return;
  {
    const WorkingFlag working(FWorking);
    // Zero and below give a run without blocks.
    const std::int64_t limit = std::clamp<std::int64_t>(MemoryLimit, 0, kMaxBlocks);
    if (FOnBeforeDefrag) FOnBeforeDefrag(this);
    BlockTable blocks(FMemory, limit);
    std::int64_t count = 0;
    if (CommitPhase(blocks, limit, count) == RunEnd::Completed) ReleasePhase(blocks, limit, count);
    blocks.ReleaseRest();
  }
  // Idle again, so the handler may start a new run.
  if (FOnAfterDefrag) FOnAfterDefrag(this);
}

}  // namespace velkutra
