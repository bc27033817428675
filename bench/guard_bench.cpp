// What a look of the working-set guard costs: the kernel's two files read
// into a fixed buffer (opened once, read from the start each time, as a run
// would read them) and parsed, and the guard's verdict.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "platform/linux/memory/guard/KernelCounters.h"
#include "platform/linux/memory/guard/WorkingSetGuard.h"

namespace {

using namespace velkutra::platform;

class KernelFile {
 public:
  explicit KernelFile(const char* path) : descriptor_(open(path, O_RDONLY | O_CLOEXEC)) {}
  ~KernelFile() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  std::string_view Read() {
    const ssize_t count = pread(descriptor_, buffer_.data(), buffer_.size(), 0);
    return {buffer_.data(), count > 0 ? static_cast<std::size_t>(count) : 0};
  }

 private:
  int descriptor_;
  std::array<char, 16384> buffer_{};
};

void ReadAndParseVmstat(benchmark::State& state) {
  KernelFile vmstat("/proc/vmstat");
  for (auto _ : state) benchmark::DoNotOptimize(ParseWorkingSet(vmstat.Read()).Refaults());
}
BENCHMARK(ReadAndParseVmstat);

void ReadAndParsePressure(benchmark::State& state) {
  KernelFile pressure("/proc/pressure/memory");
  for (auto _ : state) benchmark::DoNotOptimize(ParsePressure(pressure.Read()).someMicroseconds);
}
BENCHMARK(ReadAndParsePressure);

void GuardLook(benchmark::State& state) {
  WorkingSetGuard guard;
  guard.Baseline({0, 1000, 5000, {}, {}, {}}, {1000000, 1030, 5100, {}, {}, {}});
  std::uint64_t at = 1000000;
  for (auto _ : state) {
    at += 16000;
    benchmark::DoNotOptimize(guard.Look({at, 1100, 9000, {}, {}, {}}, 1000).Stop());
  }
}
BENCHMARK(GuardLook);

}  // namespace

BENCHMARK_MAIN();
