// TqzMaxMems: a non-visual component that churns physical memory. One run
// commits up to 1024 blocks of 1 MiB, writes every 32-bit word of each so the
// system must back it with physical pages, then releases them in commit order.
#pragma once

#include <cstdint>
#include <functional>

#include "core/Classes.h"
#include "platform/Platform.h"

namespace velkutra {

using TOnProgress = std::function<void(TObject* Sender, std::int64_t Progress)>;

class TqzMaxMems : public TComponent {
 public:
  static constexpr std::int64_t kMaxBlocks = 1024;  // blocks held by one run at most

  explicit TqzMaxMems(TComponent* AOwner)
      : TqzMaxMems(AOwner, platform::SystemMemory()) {}
  TqzMaxMems(TComponent* AOwner, platform::MemoryServices& memory);
  ~TqzMaxMems() override = default;

  // One churn run of up to MemoryLimit MiB (at most kMaxBlocks). Synchronous:
  // every event has been delivered and every block released when it returns.
  // A nested call from an event handler only clears a pending abort request.
  // If a handler throws, the blocks are released and the component is idle
  // again before the exception leaves; OnAfterDefrag is not raised then.
  void DefragMemory(std::int64_t MemoryLimit);
  // DefragMemory of the whole physical memory (still capped per run).
  void DefragAll();
  // Ends the current run after the block being handled; see DefragMemory.
  void Abort() { FAbort = true; }

  // Bytes of physical memory, measured when the component was created.
  std::int64_t TotalMemory() const { return FTotalMemory; }
  // Bytes of physical memory in use now (total minus available), not the free amount.
  std::int64_t FreeMemory() const;
  // The memory services it commits from, for why a commit was refused.
  const platform::MemoryServices& Memory() const { return FMemory; }

  const TNotifyEvent& OnBeforeDefrag() const { return FOnBeforeDefrag; }
  void SetOnBeforeDefrag(TNotifyEvent handler) { FOnBeforeDefrag = std::move(handler); }
  const TOnProgress& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TOnProgress handler) { FOnProgress = std::move(handler); }
  const TNotifyEvent& OnAfterDefrag() const { return FOnAfterDefrag; }
  void SetOnAfterDefrag(TNotifyEvent handler) { FOnAfterDefrag = std::move(handler); }

 private:
  class BlockTable;
  enum class RunEnd { Completed, Aborted };

  RunEnd CommitPhase(BlockTable& blocks, std::int64_t limit, std::int64_t& count);
  RunEnd ReleasePhase(BlockTable& blocks, std::int64_t limit, std::int64_t& count);
  void ReportProgress(std::int64_t count, std::int64_t steps);

  bool FAbort = false;
  std::int64_t FTotalMemory = 0;
  bool FWorking = false;
  TOnProgress FOnProgress;
  TNotifyEvent FOnBeforeDefrag;
  TNotifyEvent FOnAfterDefrag;
  platform::MemoryServices& FMemory;
};

// The progress value of a run: Count / Steps * 100 in extended precision,
// rounded to the nearest integer, ties to even.
std::int64_t ProgressValue(std::int64_t count, std::int64_t steps);

}  // namespace velkutra
