// One full run of 1024 blocks with the real Linux memory services, beside the
// kernel's own floor for the same work: 1024 mappings of 1 MiB that the kernel
// backs itself (MAP_POPULATE), then unmapped in the same order.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <array>
#include <cstring>

#include "platform/linux/LinuxMemory.h"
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

void DefragMemory(benchmark::State& state, LinuxMemory::Backing backing) {
  LinuxMemory memory(backing);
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

BENCHMARK_CAPTURE(KernelFloor, Populate, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(KernelFloor, PopulateAndStores, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DefragMemory, Populate, LinuxMemory::Backing::Populate)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DefragMemory, MapPopulate, LinuxMemory::Backing::MapPopulate)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DefragMemory, Faults, LinuxMemory::Backing::Faults)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
