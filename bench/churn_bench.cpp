// One full run of 1024 blocks with the real Linux memory services, in huge
// pages and in 4 KiB ones, beside the kernel's own floor for the same work:
// 1024 mappings of 1 MiB that the kernel backs itself (MAP_POPULATE), or 512
// huge pages that it faults in (MADV_POPULATE_WRITE on 2 MiB-aligned memory
// advised MADV_HUGEPAGE), with one pass of stores, given back in order.
// The runs in huge pages: as the system's settings make them, and with every
// fault falling back to 4 KiB pages (as under defrag never), where each
// pair is one 4 KiB fault and a collapse (see Collapse.h); and the two ways
// of collapsing a pair whose faults fell back, on their own. Compare them
// with the floor over interleaved rounds:
//   churn_bench --benchmark_filter='HugePageFloor|DefragMemory/HugePages'
//     --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true   (one command)
// and one look at the memory figures on its own: --benchmark_filter=OneLook.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "FallenBackFaults.h"

#include "platform/linux/memory/Collapse.h"
#include "platform/linux/memory/LinuxMemory.h"
#include "platform/linux/memory/MemoryLook.h"
#include "qzMaxMems.h"

namespace {

using velkutra::TqzMaxMems;
using velkutra::platform::kBlockSize;
using velkutra::platform::LinuxMemory;

constexpr int kBlocks = 1024;

// With stores, the floor plus one pass of stores over each block: what any
// program that writes its blocks pays at least. On a machine whose hypervisor
// builds its page tables lazily this is far above the floor.
void KernelFloor(benchmark::State& state, bool withStores) {
  std::array<void*, kBlocks> blocks{};
  for (auto _ : state) {
    for (auto& block : blocks) {
      block = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (block == MAP_FAILED) state.SkipWithError("mmap failed");
      if (withStores) std::memset(block, 0, kBlockSize);
      benchmark::DoNotOptimize(block);
    }
    for (void* block : blocks) munmap(block, kBlockSize);
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * static_cast<std::int64_t>(kBlockSize));
}

// 1 GiB of 2 MiB-aligned memory, mapped for one repetition.
class AlignedGiB {
 public:
  static constexpr std::size_t kHuge = 2 * kBlockSize;
  static constexpr std::size_t kLength = kBlocks * kBlockSize;

  AlignedGiB() : raw_(mmap(nullptr, kLength + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~AlignedGiB() {
    if (raw_ != MAP_FAILED) munmap(raw_, kLength + kHuge);  // the alignment's slack on either side
  }
  AlignedGiB(const AlignedGiB&) = delete;
  AlignedGiB& operator=(const AlignedGiB&) = delete;

  bool Mapped() const { return raw_ != MAP_FAILED; }
  unsigned char* Start() const {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw_);
    return reinterpret_cast<unsigned char*>((start + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1));
  }
  // Each 2 MiB given back on its own, as a run gives back its pairs.
  void GiveBack() const {
    for (std::size_t at = 0; at < kLength; at += kHuge) munmap(Start() + at, kHuge);
  }

 private:
  void* raw_;
};

// The huge-page floor: what a run in huge pages pays at least, one huge-page
// fault per 2 MiB and one pass of stores. Where the kernel cannot give a huge
// page, it falls back to 4 KiB pages as a run does.
void HugePageFloor(benchmark::State& state) {
  for (auto _ : state) {
    const AlignedGiB memory;
    if (!memory.Mapped()) state.SkipWithError("mmap failed");
    unsigned char* const region = memory.Start();
    madvise(region, AlignedGiB::kLength, MADV_HUGEPAGE);
    for (std::size_t at = 0; at < AlignedGiB::kLength; at += AlignedGiB::kHuge) {
      if (madvise(region + at, AlignedGiB::kHuge, MADV_POPULATE_WRITE) != 0) state.SkipWithError("populate failed");
      std::memset(region + at, 0, AlignedGiB::kHuge);
      benchmark::DoNotOptimize(region + at);
    }
    memory.GiveBack();
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * static_cast<std::int64_t>(kBlockSize));
}

// The two ways to make a pair one huge page where its faults take 4 KiB pages
// (memory not advised for huge pages under enabled madvise, as under defrag
// or enabled never): one 4 KiB page faulted in and the collapse zeroing the
// other 511 in the huge page (the program's way), or all 512 faulted in and
// then copied by the collapse. Each with one pass of stores.
void CollapseWay(benchmark::State& state, bool faultWholePair) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::int64_t refused = 0;
  for (auto _ : state) {
    const AlignedGiB memory;
    if (!memory.Mapped()) state.SkipWithError("mmap failed");
    for (std::size_t at = 0; at < AlignedGiB::kLength; at += AlignedGiB::kHuge) {
      unsigned char* const pair = memory.Start() + at;
      if (madvise(pair, faultWholePair ? AlignedGiB::kHuge : page, MADV_POPULATE_WRITE) != 0) {
        state.SkipWithError("populate failed");
      }
      if (madvise(pair, AlignedGiB::kHuge, velkutra::platform::Collapser::kCollapse) != 0) ++refused;
      std::memset(pair, 0, AlignedGiB::kHuge);
      benchmark::DoNotOptimize(pair);
    }
    memory.GiveBack();
  }
  state.counters["refused_collapses"] = static_cast<double>(refused);
  state.SetBytesProcessed(state.iterations() * kBlocks * static_cast<std::int64_t>(kBlockSize));
}

void DefragMemory(benchmark::State& state, LinuxMemory::Backing backing, LinuxMemory::Layout layout,
                  velkutra::platform::Collapser::Advise advise = nullptr) {
  LinuxMemory memory(backing, layout, advise);
  TqzMaxMems component(nullptr, memory);
  int committed = 0;
  component.SetOnProgress([&](velkutra::TObject*, std::int64_t) { ++committed; });
  for (auto _ : state) {
    committed = 0;
    component.DefragMemory(kBlocks);
    if (committed != 2 * kBlocks) state.SkipWithError("a commit was refused");
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * static_cast<std::int64_t>(kBlockSize));
}

// One look at the memory figures as a run takes it every 32 commits: the
// files found and opened beforehand, each read from its start.
void OneLook(benchmark::State& state) {
  velkutra::platform::MemoryLook look;
  look.Open();
  for (auto _ : state) {
    const auto figures = look.Read();
    if (figures.failure) state.SkipWithError("a file could not be read");
    benchmark::DoNotOptimize(figures.status.availPhys);
  }
}

constexpr auto kHugePages = LinuxMemory::Layout::HugePages;
constexpr auto kBlocksOf4KiB = LinuxMemory::Layout::Blocks;

BENCHMARK_CAPTURE(KernelFloor, Populate, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(KernelFloor, PopulateAndStores, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HugePageFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(CollapseWay, TouchOnePage, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(CollapseWay, FaultWholePair, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneLook)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DefragMemory, HugePages, LinuxMemory::Backing::MapPopulate, kHugePages)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DefragMemory, HugePagesFallenBack, LinuxMemory::Backing::MapPopulate, kHugePages,
                  &velkutra::testing::FaultsFallBack)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DefragMemory, HugePagesFaults, LinuxMemory::Backing::Faults, kHugePages)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DefragMemory, Blocks4KiBPopulate, LinuxMemory::Backing::Populate, kBlocksOf4KiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DefragMemory, Blocks4KiBMapPopulate, LinuxMemory::Backing::MapPopulate, kBlocksOf4KiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DefragMemory, Blocks4KiBFaults, LinuxMemory::Backing::Faults, kBlocksOf4KiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
